// The row the view receives for one server, with every literal secret
// masked before it leaves the core: values that only name where a secret
// lives (${VAR}, $VAR, op://, keychain:, env:) stay readable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json_read.hpp"
#include "features/plugins/servers.hpp"
#include "records/record.hpp"

namespace ondrel::plugins {

// An environment variable or header as the view shows it.
struct MaskedPair {
  std::string name;
  std::string value;  // masked unless it only names where a secret lives
  bool reference = false;

  static constexpr std::string_view record_name = "MaskedPair";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{required("name", &MaskedPair::name), required("value", &MaskedPair::value),
                      required("reference", &MaskedPair::reference)};
  }
};

// What the initialize answer's serverInfo said, its values as sent.
struct McpServerInfo {
  Json name;
  Json version;

  static constexpr std::string_view record_name = "McpServerInfo";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("name", &McpServerInfo::name), required("version", &McpServerInfo::version)};
  }
};

// A server test's result as tests.json keeps it: the tool count and the
// first names, or the failure sentence; `server` is null when no initialize
// answer was read.
struct McpTestResult {
  bool ok = false;
  std::optional<uint64_t> tools;
  std::vector<std::string> names;
  std::optional<McpServerInfo> server;
  std::optional<std::string> error;
  int64_t ms = 0;
  int64_t at = 0;  // milliseconds since 1970

  static constexpr std::string_view record_name = "McpTestResult";
  static constexpr std::size_t array_min = 7;
  static constexpr auto fields() {
    using M = McpTestResult;
    return std::tuple{required("ok", &M::ok),         required("tools", &M::tools), required("names", &M::names),
                      required("server", &M::server), required("error", &M::error), required("ms", &M::ms),
                      required("at", &M::at)};
  }
};

inline constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022\u2022\u2022";

bool looks_secret(std::string_view name);
bool is_variable_name(std::string_view text);
bool is_value_reference(std::string_view text);
std::string mask_value(std::string_view text);
std::string mask_query_part(std::string_view part);
std::string display_url(std::string_view text);
std::vector<std::string> mask_args(const std::vector<std::string>& args);
std::vector<MaskedPair> masked_pairs(const Pairs& pairs);

// The application's secret detectors (authorization values, token prefixes,
// key ids, credentials in addresses, also URL-encoded): what they find is
// masked; a text without any comes back byte for byte.
std::string redact_secrets(std::string_view text);

Json server_row(const ServerRecord& server, const std::optional<std::filesystem::path>& project,
                const std::vector<Json>& tests);

bool not_pending_removal(const ServerRecord& server, const std::optional<std::filesystem::path>& project,
                         const std::unordered_set<std::string>& pending_keys);

}  // namespace ondrel::plugins

// The row the view receives for one server, with every literal secret
// masked before it leaves the core: values that only name where a secret
// lives (${VAR}, $VAR, op://, keychain:, env:) stay readable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json_read.hpp"
#include "features/plugins/servers.hpp"

namespace ondrel::plugins {

inline constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022\u2022\u2022";

bool looks_secret(std::string_view name);
bool is_variable_name(std::string_view text);
bool is_value_reference(std::string_view text);
std::string mask_value(std::string_view text);
std::string mask_query_part(std::string_view part);
std::string display_url(std::string_view text);
std::vector<std::string> mask_args(const std::vector<std::string>& args);
Json masked_pairs(const Pairs& pairs);

// Secrets its detectors find (authorization values, known token prefixes,
// cloud key ids, credentials in addresses, also URL-encoded) become the
// mask; a text without any comes back byte for byte.
std::string redact_secrets(std::string_view text);

Json server_row(const ServerRecord& server, const std::optional<std::filesystem::path>& project,
                const std::vector<Json>& tests);

bool not_pending_removal(const ServerRecord& server, const std::optional<std::filesystem::path>& project,
                         const std::unordered_set<std::string>& pending_keys);

}  // namespace ondrel::plugins

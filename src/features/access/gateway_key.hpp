// The model gateway key as the companion tool hands it over: its answer
// record (safe to show), the key record (held in memory only), and the
// refusal file that keeps a refused computer from asking at every start.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "features/companion/client/own_daemon.hpp"  // remove_file_quietly
#include "records/record.hpp"

namespace ondrel {

struct GatewayKey {
  std::string base_url;
  std::string key;  // a bearer secret: never logged, stored or answered
  int64_t expires_at_us = 0;
};

struct ParsedGatewayAnswer {
  Json answer;  // {ok, available, state, next_step, retry_after_s, expires_at}
  std::optional<GatewayKey> key;
};

// The gateway's state as the interface shows it.
struct GatewayStatus {
  bool ok = false;
  bool available = false;
  std::optional<std::string> state;
  std::optional<std::string> next_step;
  std::optional<uint64_t> retry_after_s;
  std::optional<std::string> expires_at;

  static constexpr std::string_view record_name = "GatewayStatus";
  static constexpr std::size_t array_min = 6;
  static constexpr auto fields() {
    using G = GatewayStatus;
    return std::tuple{required("ok", &G::ok),
                      required("available", &G::available),
                      required("state", &G::state),
                      required("next_step", &G::next_step),
                      required("retry_after_s", &G::retry_after_s),
                      required("expires_at", &G::expires_at)};
  }
};

Json gateway_answer(bool ok, bool available, std::optional<std::string> state = {},
                    std::optional<std::string> next_step = {}, std::optional<uint64_t> retry_after_s = {},
                    std::optional<std::string> expires_at = {});
Json gateway_failed_answer();

// "ondrel cloud gateway key --json" in the home folder, 25 seconds at most:
// its standard output, or a failure.
std::expected<std::string, std::string> run_gateway_key_request();
ParsedGatewayAnswer parse_gateway_key_answer(std::string_view output, int64_t now_us);
std::optional<GatewayKey> parse_gateway_key_record(const Json& gateway, int64_t now_us);

// The gateway data folder, set once at start-up (the first call wins).
void set_gateway_data_dir(const std::filesystem::path& folder);
std::optional<std::filesystem::path> gateway_data_dir();
std::optional<std::filesystem::path> gateway_refusal_path();

// Records a refusal, removes the file for an answer that is none, and leaves
// it alone when the answer's ok is not true.
void write_refusal_file(const std::filesystem::path& path, const Json& answer, int64_t now_us);
// The refusal state in `path` that still counts at `now_us`.
std::optional<std::string> read_refusal_file_at(const std::filesystem::path& path, int64_t now_us);
// The same for the gateway data folder's file (none before it is set).
std::optional<std::string> read_refusal_file();

}  // namespace ondrel

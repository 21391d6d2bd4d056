// Crash-report consent and status, and the support address. The consent
// lives in <data>/crash-reports.json and counts only when it was given
// under the current consent text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

class Dispatcher;

inline constexpr uint32_t kCrashConsentVersion = 2;

struct CrashConfig {
  bool enabled = false;
  std::optional<std::string> endpoint;
  std::optional<std::string> decided_at;
  uint32_t consent = 0;

  static constexpr std::string_view record_name = "CrashConfig";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("enabled", &CrashConfig::enabled),
                      field("endpoint", &CrashConfig::endpoint, Omit::when_none),
                      field("decided_at", &CrashConfig::decided_at), field("consent", &CrashConfig::consent)};
  }
};

// The consent in crash-reports.json of the data folder; the defaults when
// it is missing or does not read (such a file is set aside as
// "crash-reports.json.damaged", so the next choice cannot overwrite it).
CrashConfig read_crash_config(const std::filesystem::path& data);
// The report address: the override, else the stored one, else the built-in
// default (the first that is not blank wins); none when the winner is not
// a valid address.
std::optional<std::string> crash_endpoint(const std::optional<std::string>& stored,
                                          const std::optional<std::string>& override_value);
Json crash_status(const std::filesystem::path& data);
std::expected<Json, std::string> set_crash_reports(const std::filesystem::path& data, bool enabled);
std::string format_utc_timestamp(int64_t seconds, uint32_t fraction);
// Send attempts of this run that passed the consent and address checks.
uint64_t crash_send_count();
// Counts one more attempt: the count before it.
uint64_t next_crash_send_attempt();
std::string support_address();

std::string_view default_crash_endpoint();

}  // namespace ondrel

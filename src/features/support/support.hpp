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
// it is missing or does not read (such a file stays as it is until the next
// choice replaces it).
CrashConfig read_crash_config(const std::filesystem::path& data);
// The report address: the override, else the stored one, else the built-in
// default (the first that is not blank wins); none when the winner is not
// a valid address.
std::optional<std::string> crash_endpoint(const std::optional<std::string>& stored,
                                          const std::optional<std::string>& override_value);
// The crash-report choice as the interface shows it.
struct CrashStatus {
  bool enabled = false;
  std::optional<std::string> endpoint;
  std::optional<std::string> destination;
  bool reconfirm = false;
  bool release_build = true;
  std::optional<std::string> decided_at;
  uint64_t sent = 0;
  std::string support;

  static constexpr std::string_view record_name = "CrashStatus";
  static constexpr std::size_t array_min = 8;
  static constexpr auto fields() {
    using C = CrashStatus;
    return std::tuple{required("enabled", &C::enabled),
                      required("endpoint", &C::endpoint),
                      required("destination", &C::destination),
                      required("reconfirm", &C::reconfirm),
                      required("release_build", &C::release_build),
                      required("decided_at", &C::decided_at),
                      required("sent", &C::sent),
                      required("support", &C::support)};
  }
};
CrashStatus crash_status_of(const std::filesystem::path& data);
// Stores the choice; the status after it.
std::expected<CrashStatus, std::string> choose_crash_reports(const std::filesystem::path& data, bool enabled);

// The same as JSON.
Json crash_status(const std::filesystem::path& data);
std::expected<Json, std::string> set_crash_reports(const std::filesystem::path& data, bool enabled);
std::string format_utc_timestamp(int64_t seconds, uint32_t fraction);
// Send attempts of this run that passed the consent and address checks.
uint64_t crash_send_count();
// Counts one more attempt: the count before it.
uint64_t next_crash_send_attempt();
// Back to 0, as at a start: for tests, which run many "starts" in one process.
void reset_crash_send_count_for_tests();
std::string support_address();
// The subject as a mailto link carries it: each space becomes "%20", every
// other character stays as it is.
std::string encode_mail_subject(std::string_view subject);

std::string_view default_crash_endpoint();

// The person's consent changed: whether a fatal signal is recorded.
void note_crash_consent(bool on);
// The consent last noted; async-signal-safe.
bool crash_consent_noted();

}  // namespace ondrel

// The companion tool's health report: its doctor's checks and counts and
// the agent programs it has set up, in one document. A doctor run takes up
// to three minutes, so one process-wide report is kept for ten minutes and
// concurrent builds are folded into one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "features/hygiene/findings.hpp"
#include "records/record.hpp"

namespace ondrel::hygiene {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kReportFresh{600};
inline constexpr std::chrono::seconds kDoctorLimit{180};
inline constexpr std::chrono::seconds kIntegrationsLimit{60};

inline constexpr const char* kNotOnPath = "ondrel is not on the login PATH.";
inline constexpr const char* kNoDoctorAnswer = "Ondrel's check gave no answer.";
inline constexpr const char* kNoIntegrations = "Ondrel gave no integrations document.";

// What a build works from: the two documents (none when the run gave
// nothing), whether the tool's MCP server is registered with Claude Code,
// and whether the tool can be located (asked only when needed).
struct HealthInputs {
  std::optional<Json> doctor;
  std::optional<Json> integrations;
  bool mcp_registered = false;
  std::function<bool()> located;
};

// The doctor's counts: `passed` is none when the doctor gave totals only
// and no passed count; `listed` is how many checks were looked at.
struct DoctorSummary {
  std::optional<uint64_t> passed;
  uint64_t total = 0, needs_attention = 0;
  std::vector<Finding> attention;
  uint64_t listed = 0;

  static constexpr std::string_view record_name = "DoctorSummary";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using R = DoctorSummary;
    return std::tuple{field("passed", &R::passed), field("total", &R::total),
                      field("needs_attention", &R::needs_attention), field("attention", &R::attention),
                      field("listed", &R::listed)};
  }
};

struct IntegrationCheck {
  std::string name;
  bool ok = false;

  static constexpr std::string_view record_name = "IntegrationCheck";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("name", &IntegrationCheck::name), field("ok", &IntegrationCheck::ok)};
  }
};

// A detected agent program; `in_app` when it is the one this app runs.
struct Integration {
  std::string name;
  bool ok = false, in_app = false;
  std::vector<IntegrationCheck> checks;

  static constexpr std::string_view record_name = "Integration";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("name", &Integration::name), field("ok", &Integration::ok),
                      field("in_app", &Integration::in_app), field("checks", &Integration::checks)};
  }
};

struct HealthReport {
  uint64_t checked_at = 0;
  std::optional<std::string> version;
  std::optional<DoctorSummary> doctor;
  std::optional<std::string> doctor_error;
  std::optional<std::vector<Integration>> integrations;
  std::optional<std::string> integrations_error;

  static constexpr std::string_view record_name = "HealthReport";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using R = HealthReport;
    return std::tuple{field("checked_at", &R::checked_at),
                      field("version", &R::version),
                      field("doctor", &R::doctor),
                      field("doctor_error", &R::doctor_error),
                      field("integrations", &R::integrations),
                      field("integrations_error", &R::integrations_error)};
  }
};

// The doctor summary of a doctor document, or none.
std::optional<DoctorSummary> doctor_summary(const Json& doctor, bool mcp_registered);
// The detected integrations, or none without an `integrations` array.
std::optional<std::vector<Integration>> integration_entries(const Json& doc);
// The report, stamped with `checked_at_ms`.
HealthReport assemble_report(const HealthInputs& in, uint64_t checked_at_ms);

// The stored report: without `earliest` only while younger than 600 s at
// `now`; with it, only when stored at or after it, whatever its age.
std::optional<HealthReport> cached_report(std::optional<SteadyTime> earliest,
                                          SteadyTime now = std::chrono::steady_clock::now());
// The stored report whatever its age (the `cachedOnly` answer).
std::optional<HealthReport> stored_report();
// Builds (or finds) the report; blocking.
std::expected<HealthReport, std::string> health_report(bool force);
void forget_report();

// A report stored at a chosen instant (for tests).
void store_report_for_tests(HealthReport report, SteadyTime at);

}  // namespace ondrel::hygiene

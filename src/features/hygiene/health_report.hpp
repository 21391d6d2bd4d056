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

#include "base/json_read.hpp"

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

// The doctor summary {passed, total, needs_attention, attention, listed}
// of a doctor document, or none.
std::optional<Json> doctor_summary(const Json& doctor, bool mcp_registered);
// The detected integrations, or none without an `integrations` array.
std::optional<Json> integration_entries(const Json& doc);
// The report, members in order, stamped with `checked_at_ms`.
Json assemble_report(const HealthInputs& in, uint64_t checked_at_ms);

// The stored report: without `earliest` only while younger than 600 s at
// `now`; with it, only when stored at or after it, whatever its age.
std::optional<Json> cached_report(std::optional<SteadyTime> earliest,
                                  SteadyTime now = std::chrono::steady_clock::now());
// The stored report whatever its age (the `cachedOnly` answer).
std::optional<Json> stored_report();
// Builds (or finds) the report; blocking.
std::expected<Json, std::string> health_report(bool force);
void forget_report();

// A report stored at a chosen instant (for tests).
void store_report_for_tests(Json report, SteadyTime at);

}  // namespace ondrel::hygiene

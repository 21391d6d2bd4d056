// The savings and spend report: totals, spend per model, savings per day and
// per project, spend per project. The last report is kept for a minute, and
// one report is built at a time, so a burst of requests costs one set of the
// companion tool's runs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/json_read.hpp"

namespace ondrel::evidence {

// 14 when absent; 0 becomes 1, above 366 becomes 366.
uint32_t report_days(std::optional<uint32_t> days);
// {model, requests, cost_usd, estimated} per entry, highest cost first
// (equal costs keep their order).
Json model_spend_entries(const Json& per_model);

struct ReportDocs {
  std::optional<Json> gain, spend, daily, projects, spend_projects;
  bool capabilities = false;
};
// The report object from the documents that came back.
Json build_report(uint32_t days, const ReportDocs& docs);
// The report, from the cache when fresh (unless forced), else built. Fails
// only when the gain read's thread cannot be started.
std::expected<Json, std::string> evidence_report(std::optional<uint32_t> days, bool force);
void reset_report_cache_for_tests();

}  // namespace ondrel::evidence

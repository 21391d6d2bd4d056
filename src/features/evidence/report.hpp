// The savings and spend report: totals, spend per model, savings per day and
// per project, spend per project. The last report is kept for a minute, and
// one report is built at a time, so a burst of requests costs one set of the
// companion tool's runs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel::evidence {

// 14 when absent; 0 becomes 1, above 366 becomes 366.
uint32_t report_days(std::optional<uint32_t> days);
// The gain summary's totals (a count is null unless a whole number).
struct ReportTotals {
  std::optional<uint64_t> tokens_saved, input_tokens, commands;
  std::optional<double> rate_pct, avoided_usd;
  std::optional<std::string> model;

  static constexpr std::string_view record_name = "ReportTotals";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using T = ReportTotals;
    return std::tuple{field("tokens_saved", &T::tokens_saved), field("input_tokens", &T::input_tokens),
                      field("commands", &T::commands),         field("rate_pct", &T::rate_pct),
                      field("avoided_usd", &T::avoided_usd),   field("model", &T::model)};
  }
};
struct ModelSpend {
  std::string model;
  uint64_t requests = 0;
  double cost_usd = 0;
  bool estimated = false;

  static constexpr std::string_view record_name = "ModelSpend";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using T = ModelSpend;
    return std::tuple{field("model", &T::model), field("requests", &T::requests), field("cost_usd", &T::cost_usd),
                      field("estimated", &T::estimated)};
  }
};
struct ReportSpend {
  bool available = false;
  std::optional<double> total_usd;
  std::vector<ModelSpend> per_model;

  static constexpr std::string_view record_name = "ReportSpend";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using T = ReportSpend;
    return std::tuple{field("available", &T::available), field("total_usd", &T::total_usd),
                      field("per_model", &T::per_model)};
  }
};
// The report; the lists per day and per project are the tool's entries as
// it gave them (null when it gave no such list).
struct EvidenceReport {
  uint64_t at = 0;
  uint32_t days = 0;
  std::optional<ReportTotals> totals;
  std::optional<ReportSpend> spend;
  std::optional<std::vector<Json>> daily, projects, spend_projects;
  std::nullptr_t agents = nullptr;
  bool capabilities = false;

  static constexpr std::string_view record_name = "EvidenceReport";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using T = EvidenceReport;
    return std::tuple{field("at", &T::at),
                      field("days", &T::days),
                      field("totals", &T::totals),
                      field("spend", &T::spend),
                      field("daily", &T::daily),
                      field("projects", &T::projects),
                      field("spend_projects", &T::spend_projects),
                      field("agents", &T::agents),
                      field("capabilities", &T::capabilities)};
  }
};

// One row per entry, highest cost first (equal costs keep their order).
std::vector<ModelSpend> model_spend_entries(const Json& per_model);

struct ReportDocs {
  std::optional<Json> gain, spend, daily, projects, spend_projects;
  bool capabilities = false;
};
// The report object from the documents that came back.
EvidenceReport build_report(uint32_t days, const ReportDocs& docs);
// The report, from the cache when fresh (unless forced), else built. Fails
// only when the gain read's thread cannot be started.
std::expected<EvidenceReport, std::string> evidence_report(std::optional<uint32_t> days, bool force);
void reset_report_cache_for_tests();

}  // namespace ondrel::evidence

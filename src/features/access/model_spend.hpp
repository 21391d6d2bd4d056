// What the companion tool's model proxy measured ("ondrel spend --json"),
// ordered by model cost, and the spend per calendar day kept in
// spend-days.json: the tool reports one running total, so the first total
// read on each day is recorded and the days are the differences.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

inline constexpr std::string_view kBadDate = "bad date";
inline constexpr std::string_view kSpendNoAnswer = "Ondrel on this host did not answer.";
inline constexpr size_t kSpendDaysKept = 60;

struct ModelSpend {
  std::string model;
  uint64_t requests = 0;
  double cost_usd = 0;
  double measured_cost_usd = 0;
  bool pricing_estimated = false;

  static constexpr std::string_view record_name = "ModelSpend";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    return std::tuple{required("model", &ModelSpend::model), field("requests", &ModelSpend::requests),
                      field("cost_usd", &ModelSpend::cost_usd),
                      field("measured_cost_usd", &ModelSpend::measured_cost_usd),
                      field("pricing_estimated", &ModelSpend::pricing_estimated)};
  }
};

struct SpendDay {
  std::string date;
  double usd = 0;
};

struct SpendOut {
  bool available = false;
  double total_usd = 0;
  std::vector<ModelSpend> per_model;
  std::vector<SpendDay> days;

  static constexpr std::string_view record_name = "SpendOut";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{field("available", &SpendOut::available), field("total_usd", &SpendOut::total_usd),
                      field("per_model", &SpendOut::per_model)};
  }
};

// "YYYY-MM-DD" by shape only (no range check).
bool is_spend_date(std::string_view s);

// The companion's answer, per model sorted by cost (highest first, stable).
std::expected<SpendOut, std::string> read_spend_answer(std::string_view text);

using SpendHistory = std::map<std::string, double>;
// spend-days.json's dates and totals; anything unreadable is empty.
SpendHistory read_spend_history(const std::filesystem::path& data_dir);
// Records today's first total, keeps the last 60 dates and gives the days.
std::vector<SpendDay> advance_spend_history(SpendHistory& history, const std::string& today, double total_usd);

// The command's answer: the same, with the amounts that are not finite as none.
struct ModelSpendRow {
  std::string model;
  uint64_t requests = 0;
  std::optional<double> cost_usd;
  std::optional<double> measured_cost_usd;
  bool pricing_estimated = false;

  static constexpr std::string_view record_name = "ModelSpendRow";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    using M = ModelSpendRow;
    return std::tuple{required("model", &M::model), required("requests", &M::requests),
                      required("cost_usd", &M::cost_usd), required("measured_cost_usd", &M::measured_cost_usd),
                      required("pricing_estimated", &M::pricing_estimated)};
  }
};
struct SpendDayRow {
  std::string date;
  std::optional<double> usd;

  static constexpr std::string_view record_name = "SpendDayRow";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("date", &SpendDayRow::date), required("usd", &SpendDayRow::usd)};
  }
};
struct SpendAnswer {
  bool available = false;
  std::optional<double> total_usd;
  std::vector<ModelSpendRow> per_model;
  std::vector<SpendDayRow> days;

  static constexpr std::string_view record_name = "SpendAnswer";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    using S = SpendAnswer;
    return std::tuple{required("available", &S::available), required("total_usd", &S::total_usd),
                      required("per_model", &S::per_model), required("days", &S::days)};
  }
};
SpendAnswer spend_answer_of(const SpendOut& out);
// The same as JSON.
Json spend_out_json(const SpendOut& out);

// The whole command after the tool ran: reads its output, then (when
// something was measured) the history under the access store's lock.
std::expected<SpendAnswer, std::string> costs_answer(const std::filesystem::path& data_dir, std::string_view today,
                                                     const std::optional<std::string>& tool_output);
// The same as JSON.
std::expected<Json, std::string> costs_from_output(const std::filesystem::path& data_dir, std::string_view today,
                                                   const std::optional<std::string>& tool_output);
// The body of `access_costs`.
std::expected<SpendAnswer, std::string> access_costs(const std::filesystem::path& data_dir, std::string_view today);

}  // namespace ondrel

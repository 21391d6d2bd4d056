/*
 * Runs the companion tool's spend command and turns its running total into spend per day.
 * access_costs passes the output to costs_answer, which parses and sorts it, then reads, advances
 * and rewrites the day history while holding the model access lock. The result goes out as a
 * SpendAnswer, where amounts that are not finite become none.
 */
#include "features/access/model_spend.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <compare>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/login_env.hpp"
#include "features/access/model_access.hpp"
#include "features/access/proxy_status.hpp"

namespace ondrel {

namespace {

std::filesystem::path spend_days_path(const std::filesystem::path& data_dir) { return data_dir / "spend-days.json"; }

// JSON has no number form for NaN or infinity.
std::optional<double> amount(double v) { return std::isfinite(v) ? std::optional<double>(v) : std::nullopt; }

}  // namespace

bool is_spend_date(std::string_view s) {
  if (s.size() != 10) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 4 || i == 7) {
      if (s[i] != '-') return false;
    } else if (s[i] < '0' || s[i] > '9') {
      return false;
    }
  }
  return true;
}

std::expected<SpendOut, std::string> read_spend_answer(std::string_view text) {
  auto out = TRY(read_record_text<SpendOut>(text));
  // Equal costs keep the tool's order; the total order keeps NaN from
  // breaking the sort.
  std::stable_sort(out.per_model.begin(), out.per_model.end(), [](const ModelSpend& a, const ModelSpend& b) {
    // Greater costs go first; a positive NaN ranks above infinity and so leads the list.
    return std::strong_order(a.cost_usd, b.cost_usd) > 0;
  });
  return out;
}

SpendHistory read_spend_history(const std::filesystem::path& data_dir) {
  SpendHistory history;
  auto text = read_file(spend_days_path(data_dir), 1u << 20);
  if (!text) return history;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return history;
  for (const auto& [date, v] : doc->items()) {
    // One bad entry drops the whole history, including the entries already copied.
    if (!is_spend_date(date) || !v.is_number()) return {};
    history[date] = v.get<double>();
  }
  return history;
}

// `today` must have the shape is_spend_date accepts, or the next read of the saved file comes back
// empty. That shape also makes the map's byte order the date order, so trimming from the front
// removes the oldest dates.
std::vector<SpendDay> advance_spend_history(SpendHistory& history, const std::string& today, double total_usd) {
  // Does nothing when today is already recorded, which keeps the day's first total.
  history.try_emplace(today, total_usd);
  while (history.size() > kSpendDaysKept) history.erase(history.begin());
  std::vector<SpendDay> days;
  for (auto it = history.begin(); it != history.end(); ++it) {
    auto next = std::next(it);
    const double v = it->second;
    // A day ends at the next recorded first total, the last day at the current total. Readings 10
    // and 14 with a total of 15 give 4 and 1; a reading of 14 followed by 3 gives 3. Spend across
    // unrecorded dates falls to the recorded day before them.
    const double n = next == history.end() ? total_usd : next->second;
    // A total below the day's first reading means the tool started counting
    // again: all it reports since belongs to that day.
    days.push_back({it->first, v <= n ? n - v : n});
  }
  return days;
}

SpendAnswer spend_answer_of(const SpendOut& out) {
  SpendAnswer a;
  a.available = out.available;
  a.total_usd = amount(out.total_usd);
  for (const auto& m : out.per_model)
    a.per_model.push_back({m.model, m.requests, amount(m.cost_usd), amount(m.measured_cost_usd), m.pricing_estimated});
  for (const auto& d : out.days) a.days.push_back({d.date, amount(d.usd)});
  return a;
}

Json spend_out_json(const SpendOut& out) { return write_record(spend_answer_of(out)); }

std::expected<SpendAnswer, std::string> costs_answer(const std::filesystem::path& data_dir, std::string_view today,
                                                     const std::optional<std::string>& tool_output) {
  if (!tool_output) return std::unexpected(std::string(kSpendNoAnswer));
  auto out = TRY(read_spend_answer(*tool_output));
  // Returns before the lock, so an unavailable tool leaves the history untouched.
  if (!out.available) return spend_answer_of(out);
  // Held from the read through the write, so that two calls at once cannot lose each other's
  // entry.
  auto lock = TRY(ModelAccessLock::take());
  // Without a data folder the history is only today's entry, and today's spend comes out as 0.
  SpendHistory history = data_dir.empty() ? SpendHistory{} : read_spend_history(data_dir);
  out.days = advance_spend_history(history, std::string(today), out.total_usd);
  if (!data_dir.empty()) {
    Json file = Json::object();
    for (const auto& [date, v] : history) file[date] = write_record(amount(v));
    // The history is only a convenience: a failed write leaves the answer as it is.
    (void)write_file_atomic(spend_days_path(data_dir), json::dump(file));
  }
  return spend_answer_of(out);
}

std::expected<Json, std::string> costs_from_output(const std::filesystem::path& data_dir, std::string_view today,
                                                   const std::optional<std::string>& tool_output) {
  return write_record(TRY(costs_answer(data_dir, today, tool_output)));
}

std::expected<SpendAnswer, std::string> access_costs(const std::filesystem::path& data_dir, std::string_view today) {
  // Runs before the lock is taken, so a slow tool does not hold up changes to the access store.
  auto output = run_bounded(login_shell_command("ondrel spend --json"), std::chrono::seconds(15));
  return costs_answer(data_dir, today, output);
}

}  // namespace ondrel

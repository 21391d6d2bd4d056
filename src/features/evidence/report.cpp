#include "features/evidence/report.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "features/companion/client/local_read.hpp"
#include "features/companion/client/runners.hpp"
#include "features/evidence/verify.hpp"
#include "features/tasks/task_list.hpp"

namespace ondrel::evidence {

namespace {

using Clock = std::chrono::steady_clock;

struct CachedReport {
  uint32_t days = 0;
  Clock::time_point at;
  Json report;
};

std::mutex g_cache_mu;
std::optional<CachedReport> g_cache;
// Held by the one call that builds a report; always taken before g_cache_mu.
std::mutex g_build_mu;

constexpr auto kReportLife = std::chrono::seconds(60);
constexpr auto kGainLimit = std::chrono::seconds(45);
constexpr auto kSpendLimit = std::chrono::seconds(30);

Json number_or_null(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_number() ? Json(it->get<double>()) : Json(nullptr);
}

Json whole_member(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it == doc.end() ? Json(nullptr) : whole_or_null(*it);
}

Json array_member(const std::optional<Json>& doc, const char* key) {
  if (!doc || !doc->is_object()) return nullptr;
  auto it = doc->find(key);
  return it != doc->end() && it->is_array() ? *it : Json(nullptr);
}

Json totals_of(const std::optional<Json>& gain) {
  if (!gain || !gain->is_object() || !gain->contains("summary") || !(*gain)["summary"].is_object()) return nullptr;
  const Json& s = (*gain)["summary"];
  Json model = nullptr;
  if (auto m = s.find("model"); m != s.end() && m->is_object())
    if (auto k = m->find("model_key"); k != m->end() && k->is_string()) model = *k;
  return Json{{"tokens_saved", whole_member(s, "tokens_saved")}, {"input_tokens", whole_member(s, "input_tokens")},
              {"commands", whole_member(s, "total_commands")},   {"rate_pct", number_or_null(s, "gain_rate_pct")},
              {"avoided_usd", number_or_null(s, "avoided_usd")}, {"model", model}};
}

Json spend_of(const std::optional<Json>& spend) {
  if (!spend || !spend->is_object()) return nullptr;
  auto available = spend->find("available");
  if (available == spend->end() || !available->is_boolean()) return nullptr;
  auto per_model = spend->find("per_model");
  return Json{{"available", *available},
              {"total_usd", number_or_null(*spend, "total_usd")},
              {"per_model",
               per_model != spend->end() && per_model->is_array() ? model_spend_entries(*per_model) : Json::array()}};
}

std::optional<Json> json_of(const std::optional<JsonAnswer>& run) {
  if (!run) return std::nullopt;
  return run->value;
}

std::optional<Json> fresh(uint32_t days, Clock::time_point since) {
  std::lock_guard lk(g_cache_mu);
  if (g_cache && g_cache->days == days && g_cache->at >= since) return g_cache->report;
  return std::nullopt;
}

}  // namespace

uint32_t report_days(std::optional<uint32_t> days) { return std::clamp<uint32_t>(days.value_or(14), 1, 366); }

Json model_spend_entries(const Json& per_model) {
  Json rows = Json::array();
  for (const auto& e : per_model) {
    const Json entry = e.is_object() ? e : Json::object();
    auto model = entry.find("model");
    auto requests = entry.find("requests");
    auto cost = entry.find("cost_usd");
    auto estimated = entry.find("pricing_estimated");
    Json n = requests == entry.end() ? Json(nullptr) : whole_or_null(*requests);
    rows.push_back(Json{{"model", model != entry.end() && model->is_string() ? *model : Json("?")},
                        {"requests", n.is_null() ? Json(0) : n},
                        {"cost_usd", cost != entry.end() && cost->is_number() ? cost->get<double>() : 0.0},
                        {"estimated", estimated != entry.end() && estimated->is_boolean() ? *estimated : Json(false)}});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return a["cost_usd"].get<double>() > b["cost_usd"].get<double>();
  });
  return rows;
}

Json build_report(uint32_t days, const ReportDocs& docs) {
  return Json{{"at", unix_ms_now()},
              {"days", days},
              {"totals", totals_of(docs.gain)},
              {"spend", spend_of(docs.spend)},
              {"daily", array_member(docs.daily, "days")},
              {"projects", array_member(docs.projects, "projects")},
              {"spend_projects", array_member(docs.spend_projects, "projects")},
              {"agents", nullptr},
              {"capabilities", docs.capabilities}};
}

std::expected<Json, std::string> evidence_report(std::optional<uint32_t> asked, bool force) {
  const uint32_t days = report_days(asked);
  if (!force) {
    std::lock_guard lk(g_cache_mu);
    if (g_cache && g_cache->days == days && Clock::now() - g_cache->at < kReportLife) return g_cache->report;
  }
  const auto asked_at = Clock::now();
  std::lock_guard build(g_build_mu);
  // A report that another call stored while this one waited answers it too.
  if (auto done = fresh(days, asked_at)) return *done;

  ReportDocs docs;
  auto caps = read_ondrel_capabilities();
  docs.capabilities = caps.has_value();
  const std::string n = std::to_string(days);

  std::optional<Json> gain;
  std::thread gain_reader;
  try {
    gain_reader = std::thread(
        [&gain] { gain = json_of(run_ondrel_json({"gain", "--json"}, kGainLimit, std::nullopt)); });
  } catch (const std::system_error& e) {
    return std::unexpected("The savings report could not start its gain read: " + std::string(e.what()));
  }
  docs.spend = json_of(run_ondrel_json({"spend", "--json"}, kSpendLimit, std::nullopt));
  if (caps) {
    if (cli_verb_via(*caps, "gain", "daily"))
      docs.daily = run_cli_for_kind(caps, "gain", "daily", "gain.daily", {"gain", "--daily", "--json", "--days", n},
                                    {{"days", n}}, kGainLimit);
    if (cli_verb_via(*caps, "gain", "by-project"))
      docs.projects = run_cli_for_kind(caps, "gain", "by-project", "gain.projects", {"gain", "--by-project", "--json"},
                                       {}, kGainLimit);
    if (cli_verb_via(*caps, "spend", "by-project"))
      docs.spend_projects = run_cli_for_kind(caps, "spend", "by-project", "spend.projects",
                                             {"spend", "--json", "--by-project"}, {}, kSpendLimit);
  }
  gain_reader.join();
  docs.gain = std::move(gain);

  Json report = build_report(days, docs);
  std::lock_guard lk(g_cache_mu);
  g_cache = CachedReport{days, Clock::now(), report};
  return report;
}

void reset_report_cache_for_tests() {
  std::lock_guard lk(g_cache_mu);
  g_cache.reset();
}

}  // namespace ondrel::evidence

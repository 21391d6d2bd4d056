/*
 * Builds the savings and spend report from several runs of the tool and keeps the latest one for
 * 60 seconds. A call first tries the cache, then queues on g_build_mu, looks once more for a
 * report stored meanwhile, and only then starts the commands. The gain command runs on its own
 * thread while the others run one after another; their documents meet in build_report, which turns
 * each missing or misshapen part into an unset member. g_cache_mu guards the single cache slot and
 * is not held while commands run.
 */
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

// There is one slot for the whole process, so a report for another number of days replaces the one
// kept.
struct CachedReport {
  uint32_t days = 0;
  Clock::time_point at;
  EvidenceReport report;
};

std::mutex g_cache_mu;
std::optional<CachedReport> g_cache;
// Held by the one call that builds a report; always taken before g_cache_mu.
std::mutex g_build_mu;

// The report's life counts from when it was stored; the two limits below apply to single commands,
// not to the report as a whole.
constexpr auto kReportLife = std::chrono::seconds(60);
constexpr auto kGainLimit = std::chrono::seconds(45);
constexpr auto kSpendLimit = std::chrono::seconds(30);

std::optional<double> number_or_null(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<uint64_t> whole_member(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return std::nullopt;
  return whole_number(*it);
}

// Unset means that the document or its array was not there; an empty array comes back as an empty
// list, so the two remain distinct.
std::optional<std::vector<Json>> array_member(const std::optional<Json>& doc, const char* key) {
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find(key);
  if (it == doc->end() || !it->is_array()) return std::nullopt;
  return it->get<std::vector<Json>>();
}

// Without a "summary" object there are no totals at all. With one, each figure is read by itself,
// so a missing member leaves only that figure unset.
std::optional<ReportTotals> totals_of(const std::optional<Json>& gain) {
  if (!gain || !gain->is_object() || !gain->contains("summary") || !(*gain)["summary"].is_object()) return std::nullopt;
  const Json& s = (*gain)["summary"];
  ReportTotals t;
  if (auto m = s.find("model"); m != s.end() && m->is_object())
    if (auto k = m->find("model_key"); k != m->end() && k->is_string()) t.model = k->get<std::string>();
  t.tokens_saved = whole_member(s, "tokens_saved");
  t.input_tokens = whole_member(s, "input_tokens");
  t.commands = whole_member(s, "total_commands");
  t.rate_pct = number_or_null(s, "gain_rate_pct");
  t.avoided_usd = number_or_null(s, "avoided_usd");
  return t;
}

// The "available" flag must be a boolean or the whole spend part is dropped. A false flag is still
// reported, along with whatever total and models the document holds.
std::optional<ReportSpend> spend_of(const std::optional<Json>& spend) {
  if (!spend || !spend->is_object()) return std::nullopt;
  auto available = spend->find("available");
  if (available == spend->end() || !available->is_boolean()) return std::nullopt;
  auto per_model = spend->find("per_model");
  ReportSpend out{.available = available->get<bool>(), .total_usd = number_or_null(*spend, "total_usd")};
  if (per_model != spend->end() && per_model->is_array()) out.per_model = model_spend_entries(*per_model);
  return out;
}

// Passes on the document whatever the run's own status was; the part readers decide whether its
// shape is usable.
std::optional<Json> json_of(const std::optional<JsonAnswer>& run) {
  if (!run) return std::nullopt;
  return run->value;
}

// Looks for a report stored at or after a given moment rather than by age. If this call asked at
// second 1 and another stored at second 5, that one qualifies; one stored at second 0 does not.
std::optional<EvidenceReport> fresh(uint32_t days, Clock::time_point since) {
  std::lock_guard lk(g_cache_mu);
  if (g_cache && g_cache->days == days && g_cache->at >= since) return g_cache->report;
  return std::nullopt;
}

}  // namespace

// No value gives 14, 0 gives 1 and 1000 gives 366. evidence_report uses the result as its cache
// key, so an absent value and 14 share a report.
uint32_t report_days(std::optional<uint32_t> days) { return std::clamp<uint32_t>(days.value_or(14), 1, 366); }

std::vector<ModelSpend> model_spend_entries(const Json& per_model) {
  std::vector<ModelSpend> rows;
  for (const auto& e : per_model) {
    // An entry that is not an object is read as an empty one and gives a row with model "?", zero
    // requests and zero cost, so the row count matches the input.
    const Json entry = e.is_object() ? e : Json::object();
    auto model = entry.find("model");
    auto requests = entry.find("requests");
    auto cost = entry.find("cost_usd");
    auto estimated = entry.find("pricing_estimated");
    rows.push_back({.model = model != entry.end() && model->is_string() ? model->get<std::string>() : "?",
                    .requests = requests == entry.end() ? 0 : whole_number(*requests).value_or(0),
                    .cost_usd = cost != entry.end() && cost->is_number() ? cost->get<double>() : 0.0,
                    .estimated = estimated != entry.end() && estimated->is_boolean() && estimated->get<bool>()});
  }
  // Dearest first, with equal costs left in the tool's order: costs of 0.5, 2 and 0.5 become 2,
  // then the first 0.5, then the second.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ModelSpend& a, const ModelSpend& b) { return a.cost_usd > b.cost_usd; });
  return rows;
}

EvidenceReport build_report(uint32_t days, const ReportDocs& docs) {
  return EvidenceReport{.at = unix_ms_now(),
                        .days = days,
                        .totals = totals_of(docs.gain),
                        .spend = spend_of(docs.spend),
                        .daily = array_member(docs.daily, "days"),
                        .projects = array_member(docs.projects, "projects"),
                        .spend_projects = array_member(docs.spend_projects, "projects"),
                        .capabilities = docs.capabilities};
}

std::expected<EvidenceReport, std::string> evidence_report(std::optional<uint32_t> asked, bool force) {
  const uint32_t days = report_days(asked);
  if (!force) {
    std::lock_guard lk(g_cache_mu);
    // A different number of days or an age of 60 seconds or more is a miss. The lock ends with
    // this block, before g_build_mu is taken, which keeps the lock order.
    if (g_cache && g_cache->days == days && Clock::now() - g_cache->at < kReportLife) return g_cache->report;
  }
  // Taken before waiting for g_build_mu; taken afterwards, it would be later than any report
  // stored during the wait and fresh would find none.
  const auto asked_at = Clock::now();
  std::lock_guard build(g_build_mu);
  // A report that another call stored while this one waited answers it too.
  if (auto done = fresh(days, asked_at)) return *done;

  ReportDocs docs;
  auto caps = read_ondrel_capabilities();
  docs.capabilities = caps.has_value();
  const std::string n = std::to_string(days);

  // Declared before the thread that writes to it, so on an early exit the thread is joined before
  // this is destroyed.
  std::optional<Json> gain;
  std::jthread gain_reader;  // joined on every way out
  try {
    // A read that fails on its thread leaves no gain document.
    gain_reader = std::jthread([&gain] {
      // An exception that left the thread's function would end the process, so it is caught here
      // and the report goes on without totals.
      try {
        gain = json_of(run_ondrel_json({"gain", "--json"}, kGainLimit, std::nullopt));
      } catch (...) {
        gain.reset();
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  docs.spend = json_of(run_ondrel_json({"spend", "--json"}, kSpendLimit, std::nullopt));
  // Each of these three runs only if the capabilities offer its verb. Without capabilities the
  // daily and by-project parts stay unset, while gain and spend are asked for in any case.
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
  // The thread writes gain without a lock, so it may be read only after this join.
  gain_reader.join();
  docs.gain = std::move(gain);

  EvidenceReport report = build_report(days, docs);
  std::lock_guard lk(g_cache_mu);
  // Stamped when the build ends, so a slow build does not use up the report's life and calls
  // waiting in line can recognize it as new.
  g_cache = CachedReport{days, Clock::now(), report};
  return report;
}

// Empties only the stored slot; a build under way at that moment will still store its report
// afterwards.
void reset_report_cache_for_tests() {
  std::lock_guard lk(g_cache_mu);
  g_cache.reset();
}

}  // namespace ondrel::evidence

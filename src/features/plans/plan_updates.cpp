/*
 * Answers which plan updates exist for a project folder, from a small in-memory cache or by asking
 * the companion service and, failing that, the command line tool. The raw text is checked and
 * sorted into listed, unavailable or failed, and that kind decides how long the answer stays
 * fresh. Every entry carries the account generation it was fetched under, so an answer for one
 * account is not shown under the next. One mutex guards the cache and is not held while an answer
 * is fetched, so two callers may fetch the same folder at once.
 */
#include <algorithm>
#include <map>
#include <mutex>

#include "base/places.hpp"
#include "base/text.hpp"
#include "features/cloud/account_scope.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/runners.hpp"
#include "features/companion/client/service.hpp"
#include "features/plans/plans.hpp"
#include "features/tasks/task_list.hpp"

namespace ondrel {

namespace {

using Clock = std::chrono::steady_clock;

struct CachedUpdates {
  PlanUpdatesAnswer answer;
  Clock::time_point stored_at;
  // Failed fetches in a row for this folder; lifetime() turns it into the waiting time before the
  // next try.
  uint32_t failures = 0;
  // The account generation the answer was fetched under; an entry from another generation is not
  // used.
  uint64_t generation = 0;
};

constexpr size_t kCachedFolders = 32;

std::mutex g_cache_mu;
std::map<std::string, CachedUpdates> g_cache;

// Runs on an account change and removes only the entries of the generation that ended, so those
// already stored for the new account stay.
void drop_ended_updates(uint64_t ended) {
  std::lock_guard lk(g_cache_mu);
  std::erase_if(g_cache, [&](const auto& kv) { return kv.second.generation == ended; });
}

PlanUpdatesUnavailable unavailable(std::optional<std::string> code) { return {{}, {}, std::move(code)}; }

PlanUpdatesFailed failed(std::string error) { return {{}, {}, std::move(error), std::nullopt}; }

// The release ids are the companion tool's handles for handing a version
// to an agent; they stay in the core.
void strip_release_ids(Json& doc) {
  // The ids occur in two places, in the offers and in the agents of each plan. Members of an
  // unexpected type are passed over.
  if (auto offers = doc.find("offers"); offers != doc.end() && offers->is_array())
    for (auto& o : *offers)
      if (o.is_object()) o.erase("release_id");
  if (auto plans = doc.find("plans"); plans != doc.end() && plans->is_array())
    for (auto& p : *plans) {
      if (!p.is_object()) continue;
      if (auto agents = p.find("agents"); agents != p.end() && agents->is_array())
        for (auto& a : *agents)
          if (a.is_object()) a.erase("release_id");
    }
}

// The code of an error answer, as the companion's error record names it
// ("internal" when it names none), or none.
std::optional<std::string> error_code_of(const Json& doc) {
  if (auto e = cli_error_from_answer(doc)) return e->code;
  return std::nullopt;
}

PlanUpdatesAnswer fetch_plan_updates(const std::string& root) {
  auto got = service_get("cloud.plan.updates", std::nullopt, {{"project_root", root}}, kPlanCallLimit);
  // A blank answer from the service counts as none and leads to the command line. One with text is
  // final, even if it turns out to be malformed.
  if (got.kind == GetOutcome::Kind::Answered && !text::trim(got.answer.text).empty())
    return read_plan_updates_answer(got.answer.text);
  auto run = run_ondrel_cli({"cloud", "plan", "updates", "--json", "--project-root", root}, home_dir_or_root(),
                            std::nullopt, kPlanCallLimit);
  if (!run) return failed(run.error().sentence);
  // The run's success is not looked at, because an error answer on standard output still carries a
  // code worth showing. Only a tool that did not run gives a failure.
  return read_plan_updates_answer(run->stdout_bytes);
}

std::chrono::seconds lifetime(const CachedUpdates& e) {
  using std::chrono::seconds;
  if (std::holds_alternative<PlanUpdatesListed>(e.answer)) return seconds(10);
  if (std::holds_alternative<PlanUpdatesUnavailable>(e.answer)) return seconds(600);
  const uint32_t f = e.failures;
  if (f <= 1) return seconds(60);
  // The wait doubles with each failure: 60 seconds after the first, then 120, 240 and 480, and
  // from the fifth on 960 is cut to 600. Capping the count at 8 keeps the shift at 7 or less.
  return std::min(seconds(60) * (1 << (std::min<uint32_t>(f, 8) - 1)), seconds(600));
}

void store(const std::string& root, const PlanUpdatesAnswer& answer, uint32_t failures, uint64_t generation,
           const SteadyNow& now) {
  std::lock_guard lk(g_cache_mu);
  // Checked again under the lock, as the account may have changed since the caller last looked.
  if (account_generation() != generation) return;
  // Only a new folder in a full cache pushes out the entry stored longest ago; storing a known
  // folder again replaces its own entry.
  if (g_cache.size() >= kCachedFolders && !g_cache.contains(root)) {
    auto oldest = std::ranges::min_element(g_cache, {}, [](const auto& kv) { return kv.second.stored_at; });
    g_cache.erase(oldest);
  }
  g_cache[root] = {answer, read_clock(now), failures, generation};
}

}  // namespace

PlanUpdatesAnswer read_plan_updates_answer(std::string_view text) {
  auto doc = json_object_in_output(text);
  if (!doc || doc->value("contract", Json()) != Json(kLocalReadContract)) return unavailable(std::nullopt);
  // Read before the kind, so that an error answer keeps its code whatever kind it names.
  if (auto code = error_code_of(*doc)) return unavailable(*code);
  if (doc->value("kind", Json()) != Json("cloud.plan.updates")) return unavailable(std::nullopt);
  // Only an explicit false counts; a document without the member goes on to the checks below.
  if (doc->value("available", Json()) == Json(false)) return unavailable(std::nullopt);
  auto plans = doc->find("plans");
  auto root = doc->find("project_root");
  if (plans == doc->end() || !plans->is_array() || root == doc->end() || !root->is_string() ||
      root->get_ref<const std::string&>().empty())
    return unavailable(std::nullopt);
  strip_release_ids(*doc);
  return PlanUpdatesListed{{}, {}, std::move(*doc)};
}

std::optional<PlanUpdatesAnswer> plan_updates_refusal(const std::string& root) {
  if (text::trim(root).empty() || (root.size() >= 2 && root.starts_with("--"))) return unavailable("no_project");
  return std::nullopt;
}

PlanUpdatesAnswer plan_updates(const std::string& root, const SteadyNow& now) {
  // The static makes the registration happen once, on the first call, even with several threads.
  static const bool hooked = (on_account_change(AccountCache::plan_updates, &drop_ended_updates), true);
  (void)hooked;
  if (auto refused = plan_updates_refusal(root)) return *refused;
  uint32_t previous = 0;
  {
    std::lock_guard lk(g_cache_mu);
    if (auto it = g_cache.find(root); it != g_cache.end() && it->second.generation == account_generation()) {
      auto age = std::chrono::duration_cast<std::chrono::seconds>(read_clock(now) - it->second.stored_at);
      if (age < lifetime(it->second)) return it->second.answer;
      // A stale entry is not reused, but its failure count is, or the wait would never grow past
      // the first step.
      previous = it->second.failures;
    }
  }
  // Fetched without the lock; an answer fetched while the account changed
  // is fetched again once, and never stored under the new account.
  uint64_t generation = account_generation();
  PlanUpdatesAnswer answer = fetch_plan_updates(root);
  if (account_generation() != generation) {
    generation = account_generation();
    answer = fetch_plan_updates(root);
    if (account_generation() != generation) return PlanUpdatesFailed{{}, {}, std::nullopt, "account_changed"};
  }
  // Any answer other than a failure sets the count back to 0. At its maximum the count stays put,
  // since wrapping to 0 would shorten the wait again.
  const uint32_t failures = !std::holds_alternative<PlanUpdatesFailed>(answer)
                                ? 0
                                : (previous == UINT32_MAX ? previous : previous + 1);
  store(root, answer, failures, generation, now);
  return answer;
}

// The verb's first entry in the group decides, so a later entry naming the
// command line does not count.
bool cli_offers_cloud_plan_verb(const std::optional<Json>& capabilities, std::string_view verb) {
  if (!capabilities) return false;
  auto via = cli_verb_via(*capabilities, "cloud.plan", verb);
  return via && std::ranges::find(*via, "cli") != via->end();
}

void clear_plan_updates_cache() {
  std::lock_guard lk(g_cache_mu);
  // The failure counts go too, so the next failure waits 60 seconds again.
  g_cache.clear();
}

}  // namespace ondrel

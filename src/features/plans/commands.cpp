// Team plans through the companion tool (updates, publish, release) and
// team decisions: the project's records and drafts with the team's list,
// and saving a new draft.
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "base/runtime.hpp"
#include "features/plans/decisions.hpp"
#include "features/plans/plans.hpp"

namespace ondrel {

namespace {

// The reads and the save run on the blocking pool: a team's list that takes
// its 35 seconds, or a slow host, holds no worker of the command runtime.
// Work that fails there answers with the runtime's text. The host argument
// is checked first, so a refused one is answered at once.
template <class Answer, class F>
Answer on_blocking_pool(F&& work) {
  return Runtime::global().block_on_or([&]() -> Answer { return work(); },
                                       [](std::string why) -> Answer {
                                         return std::unexpected(Failure(std::move(why)));
                                       });
}

void register_decision_commands(Dispatcher& d) {
  d.async("decisions_read", {"cwd", "host"},
          [](AppState& s, PathArg cwd, std::optional<std::string> host) -> std::expected<DecisionsRead, Failure> {
            auto place = TRY(normalize_host_arg(host));
            return on_blocking_pool<std::expected<DecisionsRead, Failure>>(
                [&] { return decisions_read(*s.host_files, place, cwd.text); });
          });
  d.async("decision_draft_save", {"cwd", "id", "text", "host"},
          [](AppState& s, PathArg cwd, std::string id, std::string text,
             std::optional<std::string> host) -> std::expected<DraftSaved, Failure> {
            auto place = TRY(normalize_host_arg(host));
            return on_blocking_pool<std::expected<DraftSaved, Failure>>(
                [&] { return decision_draft_save(*s.host_files, place, cwd.text, id, text); });
          });
}

// Each plan command's companion calls run on the blocking pool, so a tool
// that takes its 25 seconds holds no worker of the command runtime. Work
// that fails there gets the command's own failed answer. Arguments are
// checked before any background work: a refused request is answered at
// once, even while the pool is busy, and leaves the cache alone.
void register_plan_commands(Dispatcher& d) {
  d.async("plan_updates", {"projectRoot"}, [](std::string root) -> std::expected<PlanUpdatesAnswer, Failure> {
    if (auto refused = plan_updates_refusal(root)) return *refused;
    return Runtime::global().block_on_or([&] { return plan_updates(root); },
                                         [](std::string why) -> PlanUpdatesAnswer {
                                           return PlanUpdatesFailed{{}, {}, std::move(why), std::nullopt};
                                         });
  });
  d.async("plan_send_offered", {}, []() -> std::expected<bool, Failure> {
    return Runtime::global().block_on_or([] { return plan_send_offered(); }, [](const std::string&) { return false; });
  });
  d.async("plan_publish", {"projectRoot", "planId", "supersedes", "body", "idempotencyKey"},
          [](std::string root, std::optional<std::string> plan_id, std::optional<int64_t> supersedes, PlanBodyV1 body,
             std::string key) -> std::expected<PlanPublishAnswer, Failure> {
            auto request = plan_publish_request(root, plan_id, supersedes, body, key);
            if (!request) return request.error();
            return Runtime::global().block_on_or([&] { return run_plan_publish(*request, root); },
                                                 [](const std::string&) -> PlanPublishAnswer {
                                                   clear_plan_updates_cache();
                                                   return PlanNotPublished{{}, "failed", std::nullopt};
                                                 });
          });
  d.async("plan_release", {"projectRoot", "planId", "version", "directive", "agentId", "goal", "brief"},
          [](std::string root, std::string plan_id, int64_t version, std::string directive, std::string agent_id,
             std::string goal, std::optional<std::string> brief) -> std::expected<PlanReleaseAnswer, Failure> {
            if (auto refused = plan_release_refusal(root, plan_id, version, directive, agent_id)) return *refused;
            return Runtime::global().block_on_or(
                [&] { return release_plan(root, plan_id, version, directive, agent_id, goal, brief); },
                [](const std::string&) -> PlanReleaseAnswer {
                  clear_plan_updates_cache();
                  return plan_release_error_text("failed");
                });
          });
}

}  // namespace

namespace plans {

void register_commands(Dispatcher& d) {
  register_decision_commands(d);
  register_plan_commands(d);
}

}  // namespace plans

}  // namespace ondrel

// Cancelling a cloud sign-in run.
#include "app/dispatch.hpp"
#include "base/places.hpp"
#include "features/signin/cloud_signin.hpp"

namespace ondrel {

namespace {

void register_cloud_signin_commands(Dispatcher& d) {
  d.sync("cloud_trial_cancel", {"run"}, [](uint64_t run) -> Answer {
    raise_cancelled_run_mark(run);
    return nullptr;
  });
}

// Signed task proposals and turning task pickup on with a signed opt-in
// need this computer's device keys, which this build does not have: the
// proposal says it is not offered (the page then sends the plain shared
// proposal) and the opt-in refuses, so neither reports a success.
void register_signed_task_commands(Dispatcher& d) {
  d.async("task_propose_signed", {"cwd", "title", "goal", "acceptance"},
          [](PathArg, std::string, std::optional<std::string>, std::string) -> Answer {
            return Json{{"ok", false}, {"code", "not_offered"}};
          });
  d.async("worker_turn_on_signed", {"cwd", "vaults", "dailyBudget", "prevOptinId"},
          [](PathArg, std::optional<Json>, std::optional<Json>, std::optional<Json>) -> Answer {
            return Json{{"ok", false},
                        {"error", "This build cannot turn task pickup on yet: use your team's Ondrel page."}};
          });
}

}  // namespace

namespace signin {

void register_commands(Dispatcher& d) {
  register_cloud_signin_commands(d);
  register_signed_task_commands(d);
}

}  // namespace signin

}  // namespace ondrel

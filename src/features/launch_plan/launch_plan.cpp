/*
 * Keeps one function per launch step in a fixed array, indexed by the step's value. Set-up fills
 * the slots through add; a start then fetches the registry from the application state and runs
 * steps by name, each reading the facts and writing into the plan it is handed. A taken slot, an
 * empty slot and an absent registry all come back as failures.
 */
#include "features/launch_plan/launch_plan.hpp"

#include "app_api/app_state.hpp"

namespace ondrel::launch_plan {

namespace {

// kSteps lists every step once, in the order they are declared: a step's
// place in it is its slot.
constexpr bool steps_in_order() {
  for (size_t i = 0; i < kSteps.size(); ++i)
    if (static_cast<size_t>(kSteps[i]) != i) return false;
  return true;
}
// A new step needs the same position in kSteps as in the enum; swapping two entries stops the
// build.
static_assert(steps_in_order());

}  // namespace

std::string_view step_name(Step s) {
  switch (s) {
    case Step::hook_target: return "hook target";
    case Step::identity: return "identity";
    case Step::model_catalog: return "model catalog";
    case Step::login_env: return "login environment";
    case Step::model_proxy: return "model proxy";
    case Step::model_access: return "model access";
    case Step::rights_check: return "rights check";
    case Step::worktree: return "worktree";
    case Step::host_settings: return "host settings";
    case Step::host_rights: return "host rights";
    case Step::host_attach: return "host attach";
    case Step::role_env: return "role";
    case Step::folder_trust: return "folder trust";
    case Step::rights_here: return "rights";
    case Step::claude_attach: return "attach";
    case Step::own_access: return "own model access";
    case Step::compiler_cache: return "compiler cache";
    case Step::worker_tools: return "worker tools";
    case Step::team_rules: return "team rules";
    case Step::attach_kept: return "attach record";
    case Step::host_sweep: return "host sweep";
  }
  // Reached only by a value outside the enum; with no default case, compilers can warn about a
  // step left unnamed.
  return "unknown";
}

std::expected<void, Failure> Contributors::add(Step step, std::string_view name, Contribute add) {
  Entry& e = entries_.at(static_cast<size_t>(step));
  // The function pointer marks a slot as taken, not the name.
  if (e.add)
    return std::unexpected(Failure(ErrorCode::invalid_argument, "the launch step \"" + std::string(step_name(step)) +
                                                                    "\" already has a contributor (" +
                                                                    std::string(e.name) + ")"));
  // The name is kept as a view, so its text must outlive the registry.
  e = {name, add};
  return {};
}

std::expected<void, Failure> Contributors::run(Step step, const LaunchFacts& facts, LaunchPlan& plan) const {
  const Entry& e = entries_.at(static_cast<size_t>(step));
  if (!e.add)
    return std::unexpected("The session was not started: nothing makes its " + std::string(step_name(step)) + " part.");
  // Whatever the contributor wrote before failing stays in the plan, and running a step again
  // calls it again.
  return e.add(facts, plan);
}

std::string_view Contributors::name_of(Step step) const { return entries_.at(static_cast<size_t>(step)).name; }

std::expected<std::reference_wrapper<const Contributors>, Failure> contributors_of(const AppState& state) {
  if (!state.launch_parts)
    return std::unexpected(Failure(ErrorCode::unavailable, "The session was not started: its launch is not set up."));
  return std::cref(*state.launch_parts);
}

}  // namespace ondrel::launch_plan

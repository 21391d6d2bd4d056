/*
 * Registers a launch step that sets the plan's system prompt to the team's rules for the launch
 * folder, or to none, and succeeds either way.
 */
#include "features/plans/launch_parts.hpp"

#include "features/plans/decisions.hpp"

namespace ondrel::plans {

namespace {

std::expected<void, Failure> team_rules(const launch_plan::LaunchFacts& f, launch_plan::LaunchPlan& plan) {
  plan.system_prompt = team_rules_text(f.folder);
  return {};
}

}  // namespace

std::expected<void, Failure> register_launch_parts(launch_plan::Contributors& c) {
  return c.add(launch_plan::Step::team_rules, "plans", team_rules);
}

}  // namespace ondrel::plans

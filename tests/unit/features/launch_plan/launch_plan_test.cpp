#include "features/launch_plan/launch_plan.hpp"

#include <gtest/gtest.h>

#include "app/launch_parts.hpp"
#include "app_api/app_state.hpp"

namespace ondrel {
namespace {

using launch_plan::Contributors;
using launch_plan::LaunchFacts;
using launch_plan::LaunchPlan;
using launch_plan::Step;

std::expected<void, Failure> add_a(const LaunchFacts&, LaunchPlan& p) {
  p.prefix += "a;";
  return {};
}
std::expected<void, Failure> add_b(const LaunchFacts&, LaunchPlan& p) {
  p.prefix += "b;";
  return {};
}

TEST(LaunchPlan, EachStepRunsItsOneContributorAndAnEmptyStepRefuses) {
  AppState state = AppState::create("/data", "h", "a", 1);
  LaunchFacts facts{.state = state};
  Contributors c;
  LaunchPlan plan;
  auto none = c.run(Step::worker_tools, facts, plan);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().sentence, "The session was not started: nothing makes its worker tools part.");

  ASSERT_TRUE(c.add(Step::worker_tools, "b", add_b));
  ASSERT_TRUE(c.add(Step::host_rights, "a", add_a));
  auto twice = c.add(Step::host_rights, "b", add_b);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code, ErrorCode::invalid_argument);
  EXPECT_EQ(c.name_of(Step::host_rights), "a");

  ASSERT_TRUE(c.run(Step::host_rights, facts, plan));
  ASSERT_TRUE(c.run(Step::worker_tools, facts, plan));
  EXPECT_EQ(plan.prefix, "a;b;");

  // The launch reads the registry its state holds; a state without one
  // refuses the start.
  auto unset = launch_plan::contributors_of(state);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().code, ErrorCode::unavailable);
  auto held = std::make_shared<Contributors>(std::move(c));
  state.launch_parts = held;
  ASSERT_TRUE(launch_plan::contributors_of(state));
  EXPECT_EQ(&launch_plan::contributors_of(state)->get(), held.get());
}

// A step the launch runs but no feature fills would refuse every start.
TEST(LaunchPlan, TheApplicationFillsEveryStep) {
  Contributors c;
  ASSERT_TRUE(register_launch_parts(c));
  for (Step s : launch_plan::kSteps) EXPECT_FALSE(c.name_of(s).empty()) << launch_plan::step_name(s);
  // Registering twice would give a step two parts.
  EXPECT_FALSE(register_launch_parts(c));
}

}  // namespace
}  // namespace ondrel

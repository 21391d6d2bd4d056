#include "features/rights/launch_parts.hpp"

#include <gtest/gtest.h>

#include "app_api/app_state.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {
namespace {

using launch_plan::Contributors;
using launch_plan::LaunchFacts;
using launch_plan::LaunchPlan;
using launch_plan::Step;

// Only a worker whose role reaches the app's tools gets the MCP file; a
// start on this computer adds no host rights.
TEST(RightsLaunchParts, WorkerToolsOnlyForARoleThatReachesTheApp) {
  Sandbox sb;
  AppState state = AppState::create(sb.root, "h", "tok", 47731);
  Contributors c;
  ASSERT_TRUE(rights::register_launch_parts(c));
  Role plain, cloud;
  cloud.cloud = true;
  struct Case {
    std::optional<Role> role;
    bool orchestrator;
    bool gets;
  } cases[] = {{std::nullopt, false, false}, {plain, false, false}, {cloud, true, false}, {cloud, false, true}};
  for (const auto& k : cases) {
    LaunchFacts f{.state = state, .session_id = "ABCDEF-0123", .role = k.role, .orchestrator = k.orchestrator};
    LaunchPlan plan;
    ASSERT_TRUE(c.run(Step::worker_tools, f, plan));
    ASSERT_TRUE(c.run(Step::host_rights, f, plan));
    EXPECT_TRUE(plan.prefix.empty());
    EXPECT_TRUE(plan.files.empty());
    if (k.gets) EXPECT_EQ(plan.mcp_configs, std::vector{sb.path("worker-mcp-ABCDEF-0123.json")});
    else EXPECT_TRUE(plan.mcp_configs.empty());
  }
}

// Rights that cannot be enforced there refuse the start before anything
// runs on the host.
TEST(RightsLaunchParts, HostRightsRefuseWithoutOndrelThere) {
  AppState state = AppState::create("/data", "h", "a", 1);
  Contributors c;
  ASSERT_TRUE(rights::register_launch_parts(c));
  LaunchFacts f{.state = state, .session_id = "s1", .host = "box", .rights_role = Role{}};
  LaunchPlan plan;
  auto r = c.run(Step::host_rights, f, plan);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().sentence.starts_with("Role rights are on, but the Ondrel on box has no ondrel hook rights"));
  EXPECT_TRUE(plan.prefix.empty());
}

}  // namespace
}  // namespace ondrel::testing

#include "features/rights/launch_parts.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app_api/app_state.hpp"
#include "base/login_env.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {
namespace {

using launch_plan::Contributors;
using launch_plan::LaunchFacts;
using launch_plan::LaunchPlan;
using launch_plan::Step;
namespace fs = std::filesystem;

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

// A worker that writes its own worktree builds through a compiler cache
// found on the login PATH (here the person's own server, so no server is
// started) only when its variables name a build folder.
TEST(RightsLaunchParts, CompilerCacheGoesWithTheBuildFolder) {
  Sandbox sb;
  const auto program = sb.write("bin/sccache", "#!/bin/sh\necho 'sccache 0.10.0'\n");
  fs::permissions(program, fs::perms::owner_all);
  sb.set_env("PATH", sb.path("bin").string() + ":/usr/bin:/bin");
  sb.set_env("HOME", sb.root.string());
  sb.set_env("CARGO_HOME", sb.path("cargo-home").string());
  for (const char* v :
       {"RUSTC_WRAPPER", "CARGO_BUILD_RUSTC_WRAPPER", "RUSTC_WORKSPACE_WRAPPER", "CARGO_BUILD_RUSTC_WORKSPACE_WRAPPER",
        "SCCACHE_DIR", "SCCACHE_SERVER_PORT", "SCCACHE_CONF", "XDG_CONFIG_HOME"})
    sb.set_env(v, std::nullopt);
  sb.set_env("SCCACHE_SERVER_UDS", sb.path("own.sock").string());
  reset_login_env_cache();
  ASSERT_TRUE(adopt_own_env_as_login_env());
  AppState state = AppState::create(sb.path("data"), "h", "tok", 47731);
  Contributors c;
  ASSERT_TRUE(rights::register_launch_parts(c));
  Role worker;
  worker.profile = Profile{};
  worker.profile->write = {"own_worktree"};
  LaunchFacts f{.state = state, .session_id = "s1", .folder = sb.mkdir("w").string(), .rights_role = worker};
  for (bool build : {false, true}) {
    LaunchPlan plan;
    plan.env = {{"ONDREL_WS_SANDBOX", "/b/sandbox-s1"}};
    if (build) plan.env.emplace_back("ONDREL_WS_BUILD", "/b/build-w-0123456789abcdef");
    ASSERT_TRUE(c.run(Step::compiler_cache, f, plan));
    auto wrapper = std::find_if(plan.env.begin(), plan.env.end(), [](auto& kv) { return kv.first == "RUSTC_WRAPPER"; });
    if (build) {
      ASSERT_NE(wrapper, plan.env.end());
      EXPECT_EQ(wrapper->second, program.string());
    } else {
      EXPECT_EQ(wrapper, plan.env.end());
    }
  }
  reset_login_env_cache();
}

}  // namespace
}  // namespace ondrel::testing

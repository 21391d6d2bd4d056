#include "features/attach/launch_parts.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app_api/app_state.hpp"
#include "features/attach/attach_types.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {
namespace {

using launch_plan::Contributors;
using launch_plan::LaunchFacts;
using launch_plan::LaunchPlan;
using launch_plan::Step;

bool has_pair(const EnvPairs& env, const std::string& name, const std::string& value) {
  return std::find(env.begin(), env.end(), std::pair{name, value}) != env.end();
}

// A home without Claude settings, the app's data folder and a project, with
// the attach steps registered.
struct AttachWorld {
  Sandbox sb;
  AppState state;
  Contributors c;
  std::filesystem::path project;
  AttachWorld() : state(made_state(sb)), project(sb.mkdir("project")) { EXPECT_TRUE(attach::register_launch_parts(c)); }
  static AppState made_state(Sandbox& sb) {
    sb.set_env("HOME", sb.mkdir("home").string());
    sb.set_env("CLAUDE_CONFIG_DIR", std::nullopt);
    return AppState::create(sb.mkdir("data"), "h", "tok", 47731);
  }
};

// The plan here is made for the Orchestrator as hers, and made again for
// another access it answers that plan, whether or not its settings could
// be written.
TEST(AttachLaunchParts, ThePlanHereFollowsTheSessionAndItsLastAccess) {
  AttachWorld w;
  const auto blocked = w.sb.write("not-a-folder", "x") / "claude-hooks.json";
  struct Case {
    bool orchestrator;
    bool writable;
  } cases[] = {{true, true}, {false, true}, {false, false}};
  for (const auto& k : cases) {
    const std::string what = std::string(k.orchestrator ? "hers" : "a worker's") + (k.writable ? "" : ", unwritable");
    LaunchFacts f{.state = w.state, .session_id = "ABCDEF-0123", .orchestrator = k.orchestrator};
    f.folder = w.project.string();
    f.base_settings = k.writable ? w.sb.path("data/claude-hooks.json") : blocked;
    LaunchPlan plan;
    plan.proxy_ready = true;
    plan.proxy_port = 47732;
    plan.access = launch_plan::AccessChoice{"Ondrel balance", {}, true};
    ASSERT_TRUE(w.c.run(Step::claude_attach, f, plan)) << what;
    EXPECT_EQ(has_pair(plan.attach_env, "ONDREL_AGENT_ROLE", "queen"), k.orchestrator) << what;
    EXPECT_EQ(plan.settings_path.empty(), !k.writable) << what;
    plan.access.reset();
    ASSERT_TRUE(w.c.run(Step::claude_attach, f, plan)) << what;
    const auto* made = std::any_cast<AttachPlan>(&plan.attach);
    ASSERT_NE(made, nullptr) << what;
    EXPECT_EQ(made->proxy.why.find("Ondrel balance"), std::string::npos) << what << ": " << made->proxy.why;
    EXPECT_EQ(plan.settings_path.empty(), !k.writable) << what;
  }
}

// What the session's access could not verify (settings Claude applies over
// its key or endpoint) ends the proxy note of a key through the proxy.
TEST(AttachLaunchParts, TheProxyNoteNamesWhatTheAccessCouldNotVerify) {
  AttachWorld w;
  const std::string overridden = "~/.claude/settings.json sets ANTHROPIC_BASE_URL, which Claude applies over Ondrel's.";
  struct Case {
    std::vector<std::string> unverified;
    std::string tail;
  } cases[] = {
      {{}, "so cost is counted per session."},
      {{overridden}, "so cost is counted per session. Unverified: " + overridden},
      {{"key", "base"}, "so cost is counted per session. Unverified: key; base"},
  };
  for (const auto& k : cases) {
    LaunchFacts f{.state = w.state, .session_id = "ABCDEF-0123"};
    f.folder = w.project.string();
    f.base_settings = w.sb.path("data/claude-hooks.json");
    LaunchPlan plan;
    plan.proxy_ready = true;
    plan.proxy_port = 47732;
    plan.access = launch_plan::AccessChoice{"Anthropic", k.unverified, true};
    ASSERT_TRUE(w.c.run(Step::claude_attach, f, plan)) << k.tail;
    const auto* made = std::any_cast<AttachPlan>(&plan.attach);
    ASSERT_NE(made, nullptr) << k.tail;
    EXPECT_TRUE(made->proxy.why.ends_with(k.tail)) << made->proxy.why;
  }
}

}  // namespace
}  // namespace ondrel::testing

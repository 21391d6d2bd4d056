// Which ACP agents are ready to start, and what the person is told about the
// others.
#include "features/agents/acp_readiness.hpp"

#include <gtest/gtest.h>

namespace ondrel {
namespace {

AgentInfo info(const std::string& id, bool installed) {
  AgentInfo a;
  a.id = id;
  a.name = id;
  a.installed = installed;
  return a;
}

TEST(AcpReadiness, MarksAcpAgentsByProgramAndBridge) {
  std::vector<AgentInfo> agents{info("gemini", true), info("gemini", false), info("codex", true),
                                info("codex", true),  info("claude", true),  info("aider", true)};
  // Set beforehand, so that any write to the Claude entry would show.
  agents[4].acp_missing = "kept";
  // True for a name that no agent here uses, so every program counts as absent from the PATH.
  auto on_path = [](const std::string& program) { return program == "nothing-here"; };
  // Two equal codex entries have to come out differently, so the answer depends on the count: this
  // relies on one question per codex entry, in list order.
  int bridge_asks = 0;
  auto bridge = [&](const std::string& package) {
    EXPECT_EQ(package, "@agentclientprotocol/codex-acp");
    return ++bridge_asks == 1;  // ready for the first codex only
  };
  mark_acp_readiness(agents, on_path, bridge, true);
  EXPECT_EQ(agents[0].acp_ready, false);
  EXPECT_EQ(agents[0].acp_missing, "Needs gemini on the login PATH");
  EXPECT_EQ(agents[1].acp_ready, false);
  // An agent that is not installed is not ready either, but no reason is given for it.
  EXPECT_FALSE(agents[1].acp_missing.has_value());
  EXPECT_EQ(agents[2].acp_ready, true);
  EXPECT_EQ(agents[3].acp_ready, false);
  EXPECT_EQ(agents[3].acp_missing, "Needs the Codex bridge");
  EXPECT_EQ(agents[3].acp_setup, "available");
  EXPECT_EQ(agents[3].acp_setup_note,
            "Set up installs codex-acp 2.6.0 from npmjs.com into the app's folder, with the native Codex program it "
            "runs.");
  // Claude Code and Aider are not ACP agents: untouched.
  EXPECT_EQ(agents[4].acp_missing, "kept");
  EXPECT_FALSE(agents[5].acp_ready.has_value());

  std::vector<AgentInfo> no_node{info("codex", true)};
  // The final false stands for a machine without Node.js: the setup state changes from available
  // to needs_node, and the text asks for Node.js and not for the bridge.
  mark_acp_readiness(no_node, on_path, [](const std::string&) { return false; }, false);
  EXPECT_EQ(no_node[0].acp_setup, "needs_node");
  EXPECT_EQ(no_node[0].acp_missing,
            "Setting up the Codex bridge needs Node.js 20 or newer. Install Node.js from nodejs.org, then look again.");
}

}  // namespace
}  // namespace ondrel

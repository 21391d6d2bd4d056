// The Orchestrator started on an ACP agent (the scripted test agent): her
// folder, her MCP server through this executable's `mcp` mode, her brief in
// front of the first prompt only, her own tools allowed at once and her
// folder's commands checked.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/login_env.hpp"
#include "features/acp/acp_driver.hpp"
#include "features/acp/agent_requests.hpp"
#include "features/acp/agent_start.hpp"
#include "features/agents/drivers.hpp"
#include "features/agents/queen_agents.hpp"
#include "features/agents/session_commands.hpp"
#include "features/orchestrator/conversations.hpp"
#include "features/orchestrator/queen_agent.hpp"
#include "support/sandbox.hpp"

namespace ondrel::acp {
namespace {

using ondrel::testing::Sandbox;

TEST(AcpQueenStart, HerFolderToolsBriefAndRules) {
  Sandbox box;
  const std::string agent = std::string(ONDREL_TEST_SOURCE_DIR) + "/tests/acp/agent.mjs";
  box.write("bin/gemini", "#!/bin/sh\nexec node '" + agent + "' \"$ACP_SCENARIO\"\n");
  std::filesystem::permissions(box.path("bin/gemini"), std::filesystem::perms::owner_all);
  // Turn one asks about one of her tools and runs `git init` in her folder;
  // turn two is plain.
  box.write("scenario.json", R"j({"turns":[
    {"permission":{"toolCall":{"toolCallId":"t1","title":"cloud_overview (cloud MCP server)","kind":"read"},
                   "options":[{"optionId":"yes","name":"Allow","kind":"allow_once"},
                              {"optionId":"no","name":"Reject","kind":"reject_once"}]},
     "requests":[{"method":"terminal/create","params":{"command":"git","args":["init"]}}]},
    {}]})j");
  box.write(".bash_profile", "export PATH='" + box.path("bin").string() + "':\"$PATH\"\n");
  box.set_env("HOME", box.root.string());
  box.set_env("SHELL", "/bin/bash");
  box.set_env("ACP_SCENARIO", box.path("scenario.json").string());
  box.set_env("ACP_LOG", box.path("agent.log").string());
  invalidate_login_env();
  const auto data = box.mkdir("data");
  const auto folder = box.mkdir("data/queen");
  ASSERT_TRUE(queen_mcp_config(data / "queen-mcp.json", 4000, "hooktoken"));
  set_launch_context(QueenLaunchContext{folder.string(), (data / "queen-mcp.json").string(), "HER BRIEF"});
  set_queen_rules(QueenRules{&queen_acp_permission,
                             [](const std::string& s) { return queen_agent_lookup(s).has_value(); },
                             &queen_command_check});
  register_agent_driver(std::make_shared<AcpDriver>());
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    int turns = 0;
  };
  auto seen = std::make_shared<Seen>();
  set_acp_event_sink([seen](std::string_view, const Json& p) {
    std::lock_guard lk(seen->mu);
    if (p["event"]["type"] == "turn_end") ++seen->turns;
    seen->cv.notify_all();
  });
  auto wait_turns = [&](int n) {
    std::unique_lock lk(seen->mu);
    return seen->cv.wait_for(lk, std::chrono::seconds(90), [&] { return seen->turns >= n; });
  };

  const std::string id = "c0ffee-0001";
  AgentStartArgs a{.id = id, .agent = "gemini", .cwd = box.mkdir("project").string(), .prompt = "Hello",
                   .person = true, .queen = true, .queen_ask = true};
  auto started = agent_start(box.root, a);
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(wait_turns(1));
  auto entry = queen_agent_lookup(id);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->ask_first);
  EXPECT_FALSE(entry->brief_pending);
  ASSERT_TRUE(prompt_agent_session(id, "Second", {}));
  ASSERT_TRUE(wait_turns(2));

  std::vector<Json> log;
  {
    std::istringstream in(box.read("agent.log"));
    std::string line;
    while (std::getline(in, line)) log.push_back(Json::parse(line));
  }
  std::vector<std::string> prompts;
  Json servers, answer, terminal_error;
  std::string cwd;
  for (const auto& e : log) {
    if (e.contains("in") && e["in"].value("method", "") == "session/prompt")
      prompts.push_back(e["in"]["params"]["prompt"][0]["text"]);
    if (e.contains("in") && e["in"].value("method", "") == "session/new") {
      servers = e["in"]["params"]["mcpServers"];
      cwd = e["in"]["params"]["cwd"];
    }
    if (e.contains("answer")) answer = e["answer"];
    if (e.contains("client_error")) terminal_error = e["client_error"];
  }
  EXPECT_EQ(cwd, folder.string());
  // Her tools come through this executable's `mcp` mode with her own file.
  bool cloud = false;
  for (const auto& s : servers)
    if (s.value("name", "") == "cloud") {
      cloud = true;
      EXPECT_EQ(s["args"].dump(), Json::array({"mcp", "--config", (data / ("queen-mcp-" + id + ".json")).string()}).dump());
    }
  EXPECT_TRUE(cloud) << servers.dump();
  EXPECT_TRUE(std::filesystem::exists(data / ("queen-mcp-" + id + ".json")));
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_TRUE(prompts[0].starts_with("<cloud-brief>\nHER BRIEF\n\nYou run on Gemini CLI")) << prompts[0];
  EXPECT_TRUE(prompts[0].ends_with("</cloud-brief>\n\nHello"));
  EXPECT_EQ(prompts[1], "Second");
  EXPECT_EQ(answer["outcome"]["optionId"], "yes") << answer.dump();
  EXPECT_NE(terminal_error.value("message", "").find("no git repository there"), std::string::npos)
      << terminal_error.dump();

  stop_agent_session(id);
  EXPECT_FALSE(queen_agent_lookup(id));
  set_acp_event_sink({});
  set_queen_rules({});
  invalidate_login_env();
}

}  // namespace
}  // namespace ondrel::acp

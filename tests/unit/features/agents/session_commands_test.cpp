#include "features/agents/session_commands.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "features/agents/drivers.hpp"
#include "features/agents/queen_agents.hpp"
#include "features/terminals/service.hpp"

namespace ondrel {
namespace {

// Records what reaches it; answers with `error` when set, or throws
// `thrown` when that is.
struct RecordingDriver : AgentDriver {
  std::vector<std::string> calls;
  std::string error;
  std::string thrown;
  std::string name() const override { return "recording-driver"; }
  std::expected<AgentStartResult, std::string> start(const AgentStartRequest&) override { return AgentStartResult{}; }
  std::expected<void, std::string> answer(std::string call) {
    calls.push_back(std::move(call));
    if (!thrown.empty()) throw std::runtime_error(thrown);
    if (!error.empty()) return std::unexpected(error);
    return {};
  }
  std::expected<void, Failure> prompt(const std::string& id, const std::string& text,
                                      const std::vector<std::string>& files) override {
    return answer("prompt " + id + " " + text + " " + std::to_string(files.size()));
  }
  std::expected<void, std::string> respond(const std::string& id, const std::string& rid,
                                           const std::string& option) override {
    return answer("respond " + id + " " + rid + " " + option);
  }
  std::expected<void, std::string> cancel(const std::string& id) override { return answer("cancel " + id); }
  std::expected<void, std::string> set_mode(const std::string&, const std::string&) override { return {}; }
  void stop(const std::string& id) override { calls.push_back("stop " + id); }
};

TEST(AgentSessionCommands, ReachTheRunningSessionsDriver) {
  TerminalService terminals;
  auto driver = std::make_shared<RecordingDriver>();
  register_agent_driver(driver);
  remember_session_driver("cmd-1", "recording-driver");

  EXPECT_TRUE(prompt_agent_session("cmd-1", "hello", {"a.txt"}));
  EXPECT_TRUE(respond_agent_session("cmd-1", "r1", "allow"));
  EXPECT_TRUE(cancel_agent_turn("cmd-1"));
  driver->error = "Claude has ended.";
  EXPECT_EQ(prompt_agent_session("cmd-1", "again", {}).error().sentence, "Claude has ended.");
  stop_agent_session(terminals, "cmd-1");
  EXPECT_EQ(driver->calls, (std::vector<std::string>{"prompt cmd-1 hello 1", "respond cmd-1 r1 allow", "cancel cmd-1",
                                                     "prompt cmd-1 again 0", "stop cmd-1"}));

  // Once stopped, the session is not running for the other commands.
  EXPECT_EQ(prompt_agent_session("cmd-1", "x", {}).error().sentence, "This session's agent is not running.");
  for (auto r : {cancel_agent_turn("cmd-1"), respond_agent_session("cmd-1", "r2", "deny")})
    EXPECT_EQ(r.error(), "This session's agent is not running.");
  stop_agent_session(terminals, "never-started");
  EXPECT_EQ(driver->calls.size(), 5u);
}

TEST(AgentSessionCommands, ADriverCallThatFailsOutrightAnswersWithItsText) {
  TerminalService terminals;
  auto driver = std::make_shared<RecordingDriver>();
  driver->thrown = "the agent's pipe broke";
  register_agent_driver(driver);
  remember_session_driver("cmd-3", "recording-driver");
  const std::pair<const char*, std::function<std::string()>> calls[] = {
      {"prompt", [] { return prompt_agent_session("cmd-3", "hello", {}).error().sentence; }},
      {"respond", [] { return respond_agent_session("cmd-3", "r1", "allow").error(); }},
      {"cancel", [] { return cancel_agent_turn("cmd-3").error(); }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), "the agent's pipe broke") << name;
  EXPECT_EQ(driver->calls.size(), 3u);
  stop_agent_session(terminals, "cmd-3");
}

// A stop ends the companion tool's registration of a session it takes out
// of the registry, whoever started it; one that is not running yet (its
// start still under way) keeps it, and loses its Orchestrator record.
TEST(AgentSessionCommands, AStopEndsTheRegistrationOfARunningSessionOnly) {
  TerminalService terminals;
  auto driver = std::make_shared<RecordingDriver>();
  register_agent_driver(driver);
  std::vector<std::string> ended;
  set_queen_session_listener([&](const std::string& s, QueenSessionEvent e, bool queen) {
    if (e == QueenSessionEvent::ended && queen) ended.push_back(s);
  });
  // Started in Claude Code's stream mode: in the registry, not in her table.
  remember_session_driver("queen-stream-1", "recording-driver");
  stop_agent_session(terminals, "queen-stream-1");
  EXPECT_EQ(ended, std::vector<std::string>{"queen-stream-1"});
  EXPECT_EQ(driver->calls, std::vector<std::string>{"stop queen-stream-1"});

  // Her start on an ACP agent has recorded her but not registered her agent.
  ended.clear();
  add_queen_agent("queen-start-1", "gemini", false);
  stop_agent_session(terminals, "queen-start-1");
  EXPECT_TRUE(ended.empty());
  EXPECT_FALSE(queen_agent_lookup("queen-start-1"));
  EXPECT_EQ(driver->calls.size(), 1u);
  set_queen_session_listener({});
}

TEST(AgentSessionCommands, GateAnswersNeverReachADriver) {
  TerminalService terminals;
  auto driver = std::make_shared<RecordingDriver>();
  register_agent_driver(driver);
  remember_session_driver("cmd-2", "recording-driver");
  EXPECT_EQ(respond_agent_session("cmd-2", "cloud-gate-", "allow").error(), "This question was already answered.");
  EXPECT_EQ(respond_agent_session("not-running", "cloud-gate-7", "allow").error(),
            "This question was already answered.");
  EXPECT_TRUE(respond_agent_session("cmd-2", "cloud-gat", "allow"));
  EXPECT_EQ(driver->calls, std::vector<std::string>{"respond cmd-2 cloud-gat allow"});
  stop_agent_session(terminals, "cmd-2");

  // Stopping a turn declines the session's waiting gate questions, also
  // when its agent is not running any more.
  auto gate = open_gate_question("cmd-2");
  EXPECT_EQ(cancel_agent_turn("cmd-2").error(), "This session's agent is not running.");
  ASSERT_EQ(gate.answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(gate.answer.get());
  close_gate_question(gate.id);
}

}  // namespace
}  // namespace ondrel

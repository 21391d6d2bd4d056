// The agent session commands as the page calls them.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "features/acp/acp_driver.hpp"
#include "features/agents/drivers.hpp"
#include "features/terminals/service.hpp"
#include "support/command_call.hpp"
#include "support/idle_driver.hpp"
#include "support/sandbox.hpp"

namespace ondrel::acp {
// Declared outside the unnamed namespace below on purpose: inside it the line would name a
// different function with internal linkage, and the calls in these tests would have no definition
// to link to.
void register_commands(Dispatcher& d);
namespace {

// Answers a mode change as told: nothing, an error sentence, or a throw.
struct ModeDriver : testing::IdleDriver {
  ModeDriver() : IdleDriver("mode-driver") {}
  std::expected<void, std::string> set_mode(const std::string&, const std::string& mode) override {
    if (mode == "refused") return std::unexpected(std::string("The agent has no mode refused."));
    // Leaves by exception rather than through the expected, so the command itself has to turn
    // what() into the answer's text.
    if (mode == "throws") throw std::runtime_error("the agent's pipe broke");
    return {};
  }
};

TEST(AcpCommands, AModeChangeAnswersWithTheDriversOwnWords) {
  register_agent_driver(std::make_shared<ModeDriver>());
  // Ties the session to the driver by the name given to IdleDriver, so the two strings must stay
  // equal. "mode-none" is left out on purpose, which is what gives its row the "not running"
  // answer.
  remember_session_driver("mode-1", "mode-driver");
  Dispatcher d;
  register_commands(d);
  struct Case {
    const char* id;
    const char* mode;
    bool ok;
    const char* text;
  } cases[] = {
      {"mode-1", "plan", true, "null"},
      {"mode-1", "refused", false, "The agent has no mode refused."},
      // A driver call that fails outright answers with that failure's text.
      {"mode-1", "throws", false, "the agent's pipe broke"},
      {"mode-none", "plan", false, "This session's agent is not running."},
  };
  for (const auto& c : cases) {
    // A mode change that succeeds carries no value, and the answer then reads as the JSON text
    // "null", not as an empty string.
    auto answer = testing::call_command(d, "agent_set_mode", {{"id", c.id}, {"mode", c.mode}});
    EXPECT_EQ(answer.ok, c.ok) << c.mode;
    EXPECT_EQ(answer.text, c.text) << c.mode;
  }
}

// Stands in for the ACP driver: its start refuses or throws, as its folder
// says.
struct StartDriver : testing::IdleDriver {
  StartDriver() : IdleDriver("acp") {}
  std::expected<AgentStartResult, std::string> start(const AgentStartRequest& r) override {
    // The folder arrives as a full path inside the sandbox, so only its end can tell the cases
    // apart: ".../throws" throws, while ".../refuses" falls through to the returned error.
    if (r.folder.ends_with("throws")) throw std::runtime_error("basic_string::_M_create");
    return std::unexpected(std::string("The agent did not open its session."));
  }
};

TEST(AcpCommands, AStartAnswersWithTheWordsOfItsFailure) {
  testing::Sandbox box;
  TerminalService terminals;
  auto state = std::make_shared<AppState>(AppState::create(box.mkdir("data"), "h", "a", 1));
  // The state holds only the address of `terminals`, which is therefore declared first and
  // destroyed after it.
  state->terminal_service = &terminals;
  Dispatcher d;
  d.manage(state);
  register_commands(d);
  // Takes over the name "acp", under which the start of the "gemini" agent below finds its driver.
  register_agent_driver(std::make_shared<StartDriver>());
  struct Case {
    const char* folder;
    const char* text;
  } cases[] = {
      {"refuses", "The agent did not open its session."},
      // A step that fails outright answers with that failure's text.
      {"throws", "basic_string::_M_create"},
  };
  for (const auto& c : cases) {
    auto answer = testing::call_command(d, "agent_start",
                                        {{"id", std::string("start-") + c.folder},
                                         {"agent", "gemini"},
                                         {"cwd", box.mkdir(c.folder).string()},
                                         {"resumeId", nullptr},
                                         {"prompt", nullptr},
                                         {"person", true},
                                         {"role", nullptr}});
    EXPECT_FALSE(answer.ok) << c.folder;
    EXPECT_EQ(answer.text, c.text) << c.folder;
  }
  // The driver registry outlives this test, so the real driver goes back in; later tests in the
  // process would otherwise start agents on StartDriver. The checks above are EXPECTs, so a failed
  // one still reaches this line.
  register_agent_driver(std::make_shared<AcpDriver>());
}

}  // namespace
}  // namespace ondrel::acp

// The agent session commands as the page calls them.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "app_api/dispatch.hpp"
#include "features/agents/drivers.hpp"
#include "support/command_call.hpp"
#include "support/idle_driver.hpp"

namespace ondrel::acp {
void register_commands(Dispatcher& d);
namespace {

// Answers a mode change as told: nothing, an error sentence, or a throw.
struct ModeDriver : testing::IdleDriver {
  ModeDriver() : IdleDriver("mode-driver") {}
  std::expected<void, std::string> set_mode(const std::string&, const std::string& mode) override {
    if (mode == "refused") return std::unexpected(std::string("The agent has no mode refused."));
    if (mode == "throws") throw std::runtime_error("the agent's pipe broke");
    return {};
  }
};

TEST(AcpCommands, AModeChangeAnswersWithTheDriversOwnWords) {
  register_agent_driver(std::make_shared<ModeDriver>());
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
    auto answer = testing::call_command(d, "agent_set_mode", {{"id", c.id}, {"mode", c.mode}});
    EXPECT_EQ(answer.ok, c.ok) << c.mode;
    EXPECT_EQ(answer.text, c.text) << c.mode;
  }
}

}  // namespace
}  // namespace ondrel::acp

/*
 * Checks that drivers are found by name and sessions by id, until the session is removed.
 */
#include "features/agents/drivers.hpp"

#include <gtest/gtest.h>

#include "support/idle_driver.hpp"

namespace ondrel {
namespace {

TEST(AgentDrivers, RegistryAndRunningSessions) {
  // These names get a sentence of their own while no driver is registered under them.
  for (const char* name : {"claude-pty", "terminal"})
    EXPECT_EQ(find_agent_driver(name).error(), std::string("The ") + name + " driver is not available in this build.");

  auto first = std::make_shared<testing::IdleDriver>("test-driver");
  register_agent_driver(first);
  EXPECT_EQ(find_agent_driver("test-driver").value(), first);
  auto second = std::make_shared<testing::IdleDriver>("test-driver");
  // Registering a name again replaces the driver: the lookup now gives the second object.
  register_agent_driver(second);
  EXPECT_EQ(find_agent_driver("test-driver").value(), second);

  EXPECT_EQ(running_agent_driver("s-1").error(), "This session's agent is not running.");
  remember_session_driver("s-1", "other-driver");
  remember_session_driver("s-1", "test-driver");  // replaces the earlier name
  EXPECT_EQ(running_agent_driver("s-1").value(), second);
  // Forgets the session only; its driver stays registered.
  remove_agent_session("s-1");
  EXPECT_FALSE(running_agent_driver("s-1").has_value());
}

}  // namespace
}  // namespace ondrel

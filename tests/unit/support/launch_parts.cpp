// The launch steps filled as the application's set-up fills them, so a test
// that starts a session gets every feature's part of it.
#include "app/launch_parts.hpp"

#include <gtest/gtest.h>

namespace ondrel::testing {
namespace {

class LaunchPartsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(register_launch_parts(launch_plan::contributors())); }
};

[[maybe_unused]] ::testing::Environment* const g_launch_parts = ::testing::AddGlobalTestEnvironment(
    new LaunchPartsEnvironment);

}  // namespace
}  // namespace ondrel::testing

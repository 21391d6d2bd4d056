// The launch steps filled as the application's set-up fills them, in a
// registry of the test's own, so a test that starts a session gets every
// feature's part of it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "app/launch_parts.hpp"
#include "app_api/app_state.hpp"

namespace ondrel::testing {

inline std::shared_ptr<const launch_plan::Contributors> app_launch_parts() {
  auto parts = std::make_shared<launch_plan::Contributors>();
  EXPECT_TRUE(register_launch_parts(*parts));
  return parts;
}

}  // namespace ondrel::testing

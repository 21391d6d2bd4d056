#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <stdexcept>
#include <string>

using namespace ondrel;

namespace {

using Answer = std::expected<int, std::string>;

// A command that answers a failed task itself gets the task's error text;
// a task that returns, failure or not, is answered as it returned.
TEST(RuntimeBlockOnOr, AThrowingTaskIsAnsweredFromItsErrorText) {
  auto failed = [](const std::string& why) -> Answer { return std::unexpected("stopped: " + why); };
  EXPECT_EQ(Runtime::global().block_on_or([]() -> Answer { return 7; }, failed), Answer(7));
  EXPECT_EQ(Runtime::global().block_on_or([]() -> Answer { return std::unexpected("no"); }, failed),
            Answer(std::unexpected("no")));
  EXPECT_EQ(Runtime::global().block_on_or([]() -> Answer { throw std::runtime_error("out of memory"); }, failed),
            Answer(std::unexpected("stopped: out of memory")));
  EXPECT_EQ(Runtime::global().block_on_or([]() -> Answer { throw 3; }, failed),
            Answer(std::unexpected("stopped: the task failed")));
}

}  // namespace

/*
 * Passes the data folder on to the Claude launch code's tool learning.
 */
#include "features/launch/start.hpp"

#include "features/launch/claude_launch.hpp"

namespace ondrel::launch {

void start(const std::filesystem::path& data) { learn_claude_tools_at_start(data); }

}  // namespace ondrel::launch

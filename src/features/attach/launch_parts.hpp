// What the attach plan adds to a launch: the session's identity, role and
// project variables, the project folder marked trusted for Claude Code, the session's attach plan here or from what the
// probe found on a host (its settings file, the companion's MCP configuration, its variables), and the plan kept for
// the session once it starts.
#pragma once

#include "features/launch_plan/launch_plan.hpp"

namespace ondrel::attach {

std::expected<void, Failure> register_launch_parts(launch_plan::Contributors& c);

}  // namespace ondrel::attach

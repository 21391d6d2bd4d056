// What a worker's rights add to its launch: the refusal when nothing here
// enforces them, the worktree of its own where its role writes only there,
// its rights document (on a host with the prefix of its command), the
// shared compiler cache, and the MCP configuration of a worker whose role
// reaches the application's tools.
#pragma once

#include "features/launch_plan/launch_plan.hpp"

namespace ondrel::rights {

// Registers the rights' contributors to the launch.
std::expected<void, Failure> register_launch_parts(launch_plan::Contributors& c);

}  // namespace ondrel::rights

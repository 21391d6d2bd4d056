// What a worker's rights add to its launch: on a host, the rights document
// and the prefix of its command; here and there, the MCP configuration of a
// worker whose role reaches the application's tools.
#pragma once

#include "features/launch_plan/launch_plan.hpp"

namespace ondrel::rights {

// Registers the rights' contributors to the launch.
std::expected<void, Failure> register_launch_parts(launch_plan::Contributors& c);

}  // namespace ondrel::rights

// What model access adds to a launch here: the companion's model proxy,
// started when it is not running.
#pragma once

#include "features/launch_plan/launch_plan.hpp"

namespace ondrel::access {

std::expected<void, Failure> register_launch_parts(launch_plan::Contributors& c);

}  // namespace ondrel::access

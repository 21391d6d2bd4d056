// What the attach plan adds to a launch here: the project folder marked
// trusted for Claude Code.
#pragma once

#include "features/launch_plan/launch_plan.hpp"

namespace ondrel::attach {

std::expected<void, Failure> register_launch_parts(launch_plan::Contributors& c);

}  // namespace ondrel::attach

// What the team's decisions add to a launch: its binding rules for the
// session's folder.
#pragma once

#include "features/launch_plan/launch_plan.hpp"

namespace ondrel::plans {

std::expected<void, Failure> register_launch_parts(launch_plan::Contributors& c);

}  // namespace ondrel::plans

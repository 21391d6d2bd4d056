// The features that add to a session's launch: each registers its part for
// the steps the launch declares (features/launch_plan/launch_plan.hpp); a
// feature that starts adding to a launch gets one line here.
#pragma once

#include "features/launch_plan/launch_plan.hpp"

namespace ondrel {

// Registers every feature's part; fails when two parts claim one step.
std::expected<void, Failure> register_launch_parts(launch_plan::Contributors& c);

}  // namespace ondrel

// What model access adds to a launch here: the companion's model proxy,
// started when it is not running; the session's model access, the Ondrel
// balance or the person's own subscription; and the fall back to the
// person's own subscription when the settings for the balance could not be
// written.
#pragma once

#include "features/launch_plan/launch_plan.hpp"

namespace ondrel::access {

std::expected<void, Failure> register_launch_parts(launch_plan::Contributors& c);

}  // namespace ondrel::access

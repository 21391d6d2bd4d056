// What host hygiene adds to a launch on a host: once the session's files are
// written there, the files of sessions that are gone are swept.
#pragma once

#include "features/launch_plan/launch_plan.hpp"

namespace ondrel::host_hygiene {

std::expected<void, Failure> register_launch_parts(launch_plan::Contributors& c);

}  // namespace ondrel::host_hygiene

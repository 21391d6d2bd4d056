// What start-up and exit need of the companion tool client: whether the
// tool is installed, and stopping the daemon that the application started
// itself (own_daemon.hpp).
#pragma once

#include "own_daemon.hpp"

namespace ondrel {

// Whether the companion tool's executable is found.
bool companion_program_found();

}  // namespace ondrel

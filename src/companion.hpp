// What start-up and exit need of the companion tool client before it is
// built in full: whether the tool is installed, and stopping the daemon
// that the application started itself.
#pragma once

#include <filesystem>

namespace ondrel {

// Whether the companion tool's executable is found.
bool companion_program_found();
// Stops the daemon recorded in "ondrel-own-daemon.json", when there is one.
void stop_own_daemon(const std::filesystem::path& record);

}  // namespace ondrel

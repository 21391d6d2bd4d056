// The marker "running" in the data folder: written with the process id at
// start and removed at a clean exit, so the next start can tell whether the
// last run ended cleanly.
#pragma once

#include <filesystem>

namespace ondrel {

// True when the marker was already there (the last run did not end cleanly).
bool take_running_marker(const std::filesystem::path& data);
void clear_running_marker(const std::filesystem::path& data);
// The answer of the last take_running_marker.
bool last_run_unclean();

}  // namespace ondrel

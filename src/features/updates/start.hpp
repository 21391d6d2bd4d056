// The updates feature's start-up: the rollback guard of an update that the
// last run was installing, and the marker of a run that did not end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace ondrel::updates {

// A rollback cut short that turned out to leave the new version running:
// a watcher follows this run (version, pid) as it opens. Then takes the
// running marker, saying on standard error when the last run left it.
void start(const std::filesystem::path& data, const std::string& version, uint32_t pid);

}  // namespace ondrel::updates

// The support feature's start-up: the guide for agents, the folder of its
// reports, the crash hook and the report the last crash left.
#pragma once

#include <filesystem>
#include <string>

namespace ondrel::support {

// Writes the guide for agents; a failure is said on standard error and
// stops nothing.
void write_guide(const std::filesystem::path& data);

// Records the data folder for crash and support reports, installs the crash
// hook, which names this version, and sends the report a crash of the last
// run left, off the start-up path.
void start(const std::filesystem::path& data, const std::string& version);

}  // namespace ondrel::support

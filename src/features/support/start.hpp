// The support feature's start-up: the folder of its reports and the crash
// hook.
#pragma once

#include <filesystem>
#include <string>

namespace ondrel::support {

// Records the data folder for crash and support reports and installs the
// crash hook, which names this version.
void start(const std::filesystem::path& data, const std::string& version);

}  // namespace ondrel::support

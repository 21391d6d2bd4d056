// The access feature's start-up: the gateway's data folder, and the
// companion's self-description read once so that the first launch finds it
// ready.
#pragma once

#include <filesystem>

namespace ondrel::access {

// Records the gateway's data folder and reads the companion's
// self-description off the start-up path.
void start(const std::filesystem::path& data);

}  // namespace ondrel::access

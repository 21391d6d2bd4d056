// The rights feature's start-up: the pass over unused build folders.
#pragma once

#include <filesystem>

namespace ondrel::rights {

// Removes, off the start-up path, the build folders unused for 30 days,
// except those of kept sessions (whose keepers live in data/kept).
void start(const std::filesystem::path& data);

}  // namespace ondrel::rights

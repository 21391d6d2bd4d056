// The plans feature's start-up: the files an older version left in the
// data folder.
#pragma once

#include <filesystem>

namespace ondrel::plans {

// Removes the obsolete record of sent decisions.
void start(const std::filesystem::path& data);

}  // namespace ondrel::plans

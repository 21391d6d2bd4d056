// The media feature's start-up: the data folder of its cache and copies.
#pragma once

#include <filesystem>

namespace ondrel::media {

// Records the data folder and sets the previous run's cache aside, removed
// off the start-up path.
void start(const std::filesystem::path& data);

}  // namespace ondrel::media

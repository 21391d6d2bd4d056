// The health code's start-up: the data folder its checks and the service
// layer read.
#pragma once

#include <filesystem>

namespace ondrel::hygiene {

// Records the data folder (the pinned-version file and the service layer's
// stopped mark lie there).
void start(const std::filesystem::path& data);

}  // namespace ondrel::hygiene

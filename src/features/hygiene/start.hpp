// The health code's start-up: the data folder the service layer reads.
#pragma once

#include <filesystem>

namespace ondrel::hygiene {

// Hands the data folder to the service layer, which keeps its stopped mark
// there (the first call wins).
void start(const std::filesystem::path& data);

}  // namespace ondrel::hygiene

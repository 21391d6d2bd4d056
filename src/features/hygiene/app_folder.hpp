// The application's data folder as the set-up hook recorded it, for the
// health code (the pinned-version file lies there).
#pragma once

#include <filesystem>
#include <optional>

namespace ondrel::hygiene {

// Keeps the folder process-wide (the first call wins) and hands it to the
// service layer, which keeps its stopped mark there.
void remember_data_dir(const std::filesystem::path& folder);
// None until the folder is recorded.
std::optional<std::filesystem::path> recorded_data_dir();

void reset_data_dir_for_tests();

}  // namespace ondrel::hygiene

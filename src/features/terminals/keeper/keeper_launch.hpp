// Whether this process starts its terminals in keepers: decided once at
// set-up and kept in the terminal table.
#pragma once

#include <filesystem>
#include <optional>

#include "app_api/app_state.hpp"

namespace ondrel {

// The keeper launch pair, or none under an AppImage, when another process
// holds the data folder's instance lock, or when our own path is unknown.
std::optional<KeeperLaunch> decide_keeper_launch(const std::filesystem::path& data_dir);

}  // namespace ondrel

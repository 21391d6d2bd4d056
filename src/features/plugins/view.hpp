// The one read of the manager: every server row, the skills, the files that
// do not read and the agents, built afresh on every call.
#pragma once

#include <filesystem>
#include <optional>

#include "base/json_read.hpp"
#include "features/plugins/config.hpp"

namespace ondrel::plugins {

Json plugins_view(const ConfigPaths& paths, const std::optional<std::filesystem::path>& project);

}  // namespace ondrel::plugins

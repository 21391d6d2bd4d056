// The worker configs' start-up: the MCP configs of worker sessions that
// ended go.
#pragma once

#include <filesystem>

namespace ondrel::worker_configs {

// Sweeps, off the start-up path, the configs no session of the stored
// workspace names.
void start(const std::filesystem::path& data);

}  // namespace ondrel::worker_configs

// The start-up removal of the MCP configuration files of worker sessions
// that ended: "worker-mcp-<id>.json" (and a ".worker-mcp-<id>.json.tmp" a
// write left behind) in the data folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

// The id in a worker MCP config file name, or none for any other name.
std::optional<std::string> worker_mcp_config_id(std::string_view name);

// Removes the config files (regular files only, links and folders left
// alone) whose id `keep` does not hold and that are at least `age` old;
// the number removed.
size_t remove_stale_worker_mcp_configs(const std::filesystem::path& folder,
                                       const std::function<bool(const std::string&)>& keep, std::chrono::seconds age);

// The job: keeps the ids of the workspace and those a keeper still runs,
// and writes one count line to standard error when it removed any.
void sweep_worker_mcp_configs(const std::vector<std::string>& session_ids, const std::filesystem::path& data_dir);

// The session ids of workspace.json in the data folder; none when it is
// missing, does not parse or has no "sessions" array (the sweep then does
// not run).
std::optional<std::vector<std::string>> workspace_session_ids(const std::filesystem::path& data_dir);

// Starts the sweep on a thread of its own when the workspace can be read.
void start_worker_mcp_sweep(const std::filesystem::path& data_dir);

}  // namespace ondrel

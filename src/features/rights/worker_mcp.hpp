// The MCP configuration of a worker whose role reaches the application's
// own tools: "worker-mcp-<session id>.json" in the data folder, naming the
// agent endpoint on loopback with the session's id in a header. It holds
// the agent token, so it is private (0600) from the moment it exists.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"

namespace ondrel::rights {

std::filesystem::path worker_mcp_path(const std::filesystem::path& data_dir, std::string_view session_id);

// Checks the id, records the session as a worker caller (and, with a
// different second id, who started it), and writes the file whole. The
// file's path, or "invalid session id" or the system's error text.
std::expected<std::filesystem::path, Failure> write_worker_mcp_config(const std::filesystem::path& data_dir,
                                                                      std::string_view agent_token, uint16_t port,
                                                                      std::string_view session_id,
                                                                      const std::optional<std::string>& second_id);

// Removes the file (and a temporary one left by a crash); an invalid id
// touches nothing.
void remove_worker_mcp_config(const std::filesystem::path& data_dir, std::string_view session_id);

}  // namespace ondrel::rights

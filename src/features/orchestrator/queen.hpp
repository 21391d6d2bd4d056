// The Orchestrator's per-conversation MCP configuration files
// (queen-mcp-<id>.json beside queen-mcp.json) and their clean-up.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace ondrel {

class Dispatcher;

// 1 to 64 characters, each a hexadecimal digit or "-".
bool is_valid_conversation_id(std::string_view id);
// Deletes every queen-mcp-<id>.json and queen-mcp-<id>.json.tmp (with or
// without a leading ".") in `folder` whose id is valid and not kept; answers
// how many deletions succeeded.
uint32_t sweep_queen_mcp_entries(const std::filesystem::path& folder, const std::set<std::string>& keep);

// Forgets an Orchestrator conversation: deletes its queen-mcp-<id>.json beside the
// base configuration (only for a valid id; nothing else is touched) and
// ends the session's standing as a caller of the MCP endpoints, whatever
// the id. Reports nothing.
void remove_queen_mcp_config(const std::filesystem::path& queen_mcp_path, std::string_view session);

// A terminal ended for good: whatever Orchestrator registration the session
// has with the daemon, on any host, ends with it; the Orchestrator's own
// terminal on a host also withdraws one there that this run never made.
void queen_terminal_ended(const std::string& session, const std::optional<std::string>& host);

}  // namespace ondrel

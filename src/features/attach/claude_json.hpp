// The MCP server names in Claude Code's state file ".claude.json", read into
// a small shared view and parsed again only when the file's modification
// time changes. The file can be large: only the server names are kept.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace ondrel {

struct ClaudeJsonServers {
  std::set<std::string> user;                             // top-level mcpServers names
  std::map<std::string, std::set<std::string>> projects;  // project path -> its mcpServers names
};

// Larger files are not read (they count as unreadable).
inline constexpr size_t kClaudeJsonCap = size_t{256} << 20;

// The view of the text; none when it is not JSON, its top level is not an
// object, a present mcpServers or projects (or a project entry, or its
// mcpServers) is not an object, or either name repeats at one level.
std::optional<ClaudeJsonServers> read_claude_json_servers(std::string_view text);

// The shared view of the file at `path`; never fails (an empty view for a
// missing or unreadable file, the last good view of this path, else an
// empty one, for a file that does not parse).
std::shared_ptr<const ClaudeJsonServers> read_json_cached_by_mtime(const std::filesystem::path& path);

// Empties the process-wide slot (for tests).
void reset_claude_json_cache_for_tests();

}  // namespace ondrel

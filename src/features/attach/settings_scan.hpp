// What the person's own Claude Code settings already do, read before the
// application adds anything to a session: the model base URL, custom
// request headers, the companion's hooks by event and tool, and the scope
// in which the companion's MCP server is configured. Reading is best
// effort: a missing or unreadable file, or a member of the wrong kind,
// contributes nothing.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "features/attach/claude_json.hpp"

namespace ondrel {

struct SettingsScan {
  std::optional<std::string> base_url;
  bool custom_headers = false;
  // "<event> <kind>" (such as "PreToolUse hook rewrite") to tool patterns;
  // ".*" stands for every tool.
  std::map<std::string, std::set<std::string>> hooks;
  std::set<std::string> kinds;
  std::optional<std::string> mcp_scope;  // "user", "local" or "project"
};

// The parsed settings of each scope, the project's ".mcp.json" and the MCP
// server names of Claude's state file; absent ones are none.
struct SettingsScopes {
  std::optional<Json> user, project, local, folder_mcp;
  std::shared_ptr<const ClaudeJsonServers> state;
};

SettingsScan scan_claude_settings(const SettingsScopes& scopes, std::string_view folder);

// Reads the user (claude_dir/settings.json), project and local settings of
// `folder`, its ".mcp.json" and the state file, then scans them.
SettingsScan read_claude_settings_scopes(const std::filesystem::path& claude_dir,
                                         const std::filesystem::path& state_file, const std::filesystem::path& folder);

// The same scan for a session on a host: the caller read the three scopes,
// ".claude.json" and ".mcp.json" there and hands their values and texts
// over; a text that is not JSON of their shape counts as absent.
SettingsScan check_agent_settings_hooks(std::optional<Json> user, std::optional<Json> project,
                                        std::optional<Json> local, const std::optional<std::string>& claude_json_text,
                                        const std::optional<std::string>& mcp_json_text, std::string_view folder);

// Claude's state file: CLAUDE_CONFIG_DIR/.claude.json when that is UTF-8 and not
// empty, else HOME/.claude.json.
std::filesystem::path claude_json_path();

// The companion hook kind of a hook command ("hook observe" for
// "/usr/bin/ondrel hook observe"), or none when the command does not run
// the companion program's hook.
std::optional<std::string> ondrel_hook_kind(std::string_view command);

}  // namespace ondrel

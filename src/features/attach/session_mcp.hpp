// What a Claude session attached to the companion tool gets besides hooks:
// the MCP configuration naming the companion's server (only read-only tools
// approved), the request header that lets the companion's proxy attribute
// model calls, the Orchestrator's role, and the permission names of MCP tools.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "features/attach/session_identity.hpp"

namespace ondrel {

// {"mcpServers": {"ondrel": <the governor set's server entry, its command
// the path as it is, "autoApprove" kept to the read-only tools>}}.
Json session_mcp_config(std::string_view companion_path);

// ("ANTHROPIC_CUSTOM_HEADERS", "<name>: <value>"), after the person's own
// headers and a line feed when they have some; nothing when not enabled.
EnvPairs custom_headers_env(bool enabled, std::string_view header_name, std::string_view header_value,
                            const std::optional<std::string>& own);

std::vector<std::string> qualified_tool_names(const std::vector<std::string>& names);

}  // namespace ondrel

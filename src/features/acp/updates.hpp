// One "session/update" notification of an ACP agent turned into the agent
// events the interface shows: message and thought pieces, replayed user
// messages, tool calls with their output (and an MCP app when a result
// carries one), plans, mode changes, the agent's commands and other notices.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel::acp {

// The tool calls seen so far: tool call id -> kind. Kept per session.
using ToolKinds = std::map<std::string, std::string>;

// Zero, one or two events for the update, in order.
std::vector<Json> session_update_events(const Json& update, ToolKinds& kinds);

// The text of a content block: a text block's text, an embedded resource's
// text, a resource link's uri; empty for anything else.
std::string content_block_text(const Json& block);

// The value at a JSON pointer, or null when there is none.
const Json* value_at(const Json& v, const char* pointer);

// An embedded resource that is an MCP app ("ui://" uri, html with the
// mcp-app profile).
bool is_app_resource(const Json& block);

}  // namespace ondrel::acp

// One "session/update" notification of an ACP agent turned into the agent
// events the interface shows: message and thought pieces, replayed user
// messages, tool calls with their output (and an MCP app when a result
// carries one), plans, mode changes, the agent's commands and other notices.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel::acp {

// The kind of each running tool call that named one, by tool call id: a
// call's events report it until the call ends. Kept per session.
using ToolKinds = std::map<std::string, std::string>;

struct UpdateContext {
  // The agent replays a saved conversation (its answer to session/load).
  bool replaying = false;
};

// Zero, one or two events for the update, in order. While the agent replays
// a saved conversation, its messages and tool calls carry "replay": true.
std::vector<Json> session_update_events(const Json& update, ToolKinds& kinds, const UpdateContext& context = {});

// The text of a content block: a text block's text, an embedded resource's
// text, a resource link's uri; empty for anything else.
std::string content_block_text(const Json& block);

// The value at a JSON pointer, or null when there is none.
const Json* value_at(const Json& v, const char* pointer);

// An embedded resource that is an MCP app ("ui://" uri, html with the
// mcp-app profile).
bool is_app_resource(const Json& block);

}  // namespace ondrel::acp

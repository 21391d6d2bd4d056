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

// What is known of one tool call while it runs: the latest kind, title,
// input and locations the agent sent for it. The kind names its events; the
// rest completes a permission request that names the call.
struct ToolCallState {
  std::optional<std::string> kind;
  Json title = nullptr;
  Json input = Json::object();
  Json locations = Json::array();
};

// The tool calls seen so far, by tool call id. Kept per session.
using ToolCalls = std::map<std::string, ToolCallState>;

struct UpdateContext {
  // The agent replays a saved conversation (its answer to session/load).
  bool replaying = false;
};

// Zero, one or two events for the update, in order. While the agent replays
// a saved conversation, its messages and tool calls carry "replay": true.
std::vector<Json> session_update_events(const Json& update, ToolCalls& calls, const UpdateContext& context = {});

// Takes the title, kind, raw input and locations that `fields` (a tool call
// or its update) carries into `state`.
void apply_tool_call_fields(ToolCallState& state, const Json& fields);

// The text of a content block: a text block's text, an embedded resource's
// text, a resource link's uri; empty for anything else.
std::string content_block_text(const Json& block);

// The value at a JSON pointer, or null when there is none.
const Json* value_at(const Json& v, const char* pointer);

// An embedded resource that is an MCP app ("ui://" uri, html with the
// mcp-app profile).
bool is_app_resource(const Json& block);

}  // namespace ondrel::acp

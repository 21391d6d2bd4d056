// Claude Code's hook posts as agent events: one post (the hook's JSON input,
// with "ws_session" added by the receiver) becomes at most one envelope of
// the agent event contract, sent to the interface as "agent-event".
#pragma once

#include <optional>

#include "base/json_read.hpp"

namespace ondrel::agent_events {

// The envelope for one hook post (agent "claude", driver "claude-pty", the
// whole post as "raw"), or none when its "hook_event_name" names no event.
// Nothing in the post is required: missing or mistyped keys read as empty.
std::optional<Json> hook_to_agent_event(const Json& post);

// Whether the post is a shell command that the change review must see: a
// tool event of a shell tool ("Bash", "shell", "execute", "ctx_shell",
// "ctx_execute", after an MCP server's "__" prefix) with a non-empty
// "ws_session" and "cwd".
bool is_review_shell_post(const Json& post);

// Whether an envelope may go out for a session whose stream driver still
// runs: that driver reports everything itself but sub-agent notices.
bool passes_stream_filter(const Json& envelope, bool stream_alive);

}  // namespace ondrel::agent_events

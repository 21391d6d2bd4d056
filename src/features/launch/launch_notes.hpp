// The small records and texts around a session launch: the Orchestrator's
// conversations, the driver each agent session runs under, the wording of
// refusals and the notes a launch shows in the session's terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

class AppHandle;

// The Orchestrator conversations this application started.
void register_queen_conversation(std::string_view session_id);
bool is_queen_conversation(std::string_view session_id);

// The driver an agent session runs under ("claude-stream", ...), replacing
// an earlier entry.
void register_agent_session(std::string_view session_id, std::string_view driver);
std::optional<std::string> agent_session_driver(std::string_view session_id);

// "cns_" and 16 characters of the lower-case base32 alphabet.
bool is_cns_key(std::string_view text);

// The first text, a blank line and the second; the second alone when the
// first is absent or empty.
std::string join_two_texts(const std::optional<std::string>& first, std::string_view second);

// The reason of an own-subscription note: the part before ", so this
// session uses your own subscription", trailing full stops removed.
std::string own_subscription_note(std::string_view note);

std::string launch_error_text(std::string_view error);

// The note as the terminal shows it: on lines of its own.
std::string note_lines(std::string_view note);
// Shows a launch note in the session's terminal before its program runs.
void emit_launch_note(AppHandle& app, std::string_view session_id, std::string_view note);

}  // namespace ondrel

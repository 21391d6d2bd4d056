// The brief that goes in front of the first turn of an agent session that
// takes the companion tool's tools: held from the session's start until that
// turn is sent, at most once per session.
#pragma once

#include <optional>
#include <string>

namespace ondrel {

// What an agent is told when the companion tool is its context gateway.
extern const char* const kGatewayPrompt;

// Holds a brief for the session (replacing an older one).
void hold_agent_brief(const std::string& session_id, const std::string& agent_id,
                      const std::optional<std::string>& team_rules);
void drop_agent_brief(const std::string& session_id);
// The text with the held brief in front, taking the brief out; the text
// unchanged when none is held.
std::string wrap_with_agent_brief(const std::string& session_id, const std::string& text);

}  // namespace ondrel

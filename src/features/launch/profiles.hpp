// What the session launch needs beside the agent tables (agent_profiles.hpp):
// the gateway flag for Claude Code, an agent's sign-in words and placeholder
// expansion.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/agents/agent_profiles.hpp"

namespace ondrel {

// Whether the gateway brief goes to Claude Code: only when wanted and the
// claude row allows the guide.
bool claude_agent_flag(bool wanted);

// The quoted sign-in words of a catalogue agent, or none.
std::optional<std::string> agent_login_command(std::string_view agent_id);

// Every occurrence of `placeholder` in every word replaced by `value`.
std::vector<std::string> expand_placeholder(const std::vector<std::string>& words, std::string_view placeholder,
                                            std::string_view value);
std::vector<std::string> expand_model_placeholder(const std::vector<std::string>& words, std::string_view model);

}  // namespace ondrel

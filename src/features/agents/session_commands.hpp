// What the agent commands do with a running session, generic over its
// driver: the session's driver comes from the running-session registry.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel {

class TerminalService;

// Answers to the application's own approval prompts carry ids with this
// beginning; they never reach a driver.
bool is_gate_question_id(std::string_view request_id);

std::expected<void, Failure> prompt_agent_session(const std::string& id, const std::string& text,
                                                  const std::vector<std::string>& files);
std::expected<void, std::string> respond_agent_session(const std::string& id, const std::string& request_id,
                                                       const std::string& option_id);
std::expected<void, std::string> cancel_agent_turn(const std::string& id);
// Overtakes a start in progress (its ticket in `terminals`), forgets the
// session's Orchestrator record and pending brief, and, when it was running,
// takes it out of the registry, ends its registration with the companion
// tool and asks its driver to stop it. Never fails.
void stop_agent_session(TerminalService& terminals, const std::string& id);

}  // namespace ondrel

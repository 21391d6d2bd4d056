// Starting an agent session that the application drives itself (any agent
// program of the profile table other than Claude Code), changing the role of
// a running one, and the command line that continues a conversation in the
// agent program's own terminal interface.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/agents/drivers.hpp"

namespace ondrel {
class TerminalService;
}

namespace ondrel::acp {

struct AgentStartArgs {
  std::string id;
  std::string agent;
  std::string cwd;
  std::optional<std::string> resume_id;
  std::optional<std::string> prompt;
  bool person = false;
  bool queen = false;
  bool queen_ask = false;
  std::optional<std::string> role;
  std::vector<std::string> files;
};

// The started session's process and conversation, or the sentence that
// stopped the start; its start ticket is drawn from `terminals`.
std::expected<AgentStartResult, Failure> start_agent(TerminalService& terminals, const std::filesystem::path& data_dir,
                                                     const AgentStartArgs& args);
// The same as JSON: {"pid", "agent_session_id"}.
std::expected<Json, Failure> agent_start(TerminalService& terminals, const std::filesystem::path& data_dir,
                                         const AgentStartArgs& args);

// Checks the role for the agent and hands its rules to the running ACP
// session; a session not running over ACP is left as it is.
std::expected<void, std::string> set_agent_role(const std::filesystem::path& data_dir, const std::string& id,
                                                const std::string& agent, const std::string& role);

// The shell line that continues the conversation in the agent's own
// terminal interface, or none.
std::optional<std::string> agent_tui_line(const std::string& agent, const std::string& conversation_id);

}  // namespace ondrel::acp

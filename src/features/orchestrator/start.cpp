#include "features/orchestrator/start.hpp"

#include "features/agents/queen_agents.hpp"
#include "features/orchestrator/conversations.hpp"
#include "features/orchestrator/lead_token.hpp"
#include "features/orchestrator/queen.hpp"
#include "features/orchestrator/queen_agent.hpp"
#include "features/terminals/pty/terminal.hpp"

namespace ondrel::orchestrator {

void start(const std::filesystem::path& data) {
  load_lead_token(data);
  set_launch_context(
      QueenLaunchContext{(data / "queen").string(), (data / "queen-mcp.json").string(), queen_system_prompt()});
  set_queen_session_listener(&queen_session_registration);
  // Her registration also ends when her terminal or her agent ends by itself.
  set_terminal_ended_listener(&queen_terminal_ended);
}

}  // namespace ondrel::orchestrator

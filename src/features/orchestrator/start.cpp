#include "features/orchestrator/start.hpp"

#include "features/agents/queen_agents.hpp"
#include "features/orchestrator/conversations.hpp"
#include "features/orchestrator/lead_token.hpp"
#include "features/orchestrator/queen.hpp"
#include "features/orchestrator/queen_agent.hpp"
#include "features/orchestrator/queen_reg.hpp"
#include "features/terminals/pty/terminal.hpp"
#include "features/terminals/sessions.hpp"

namespace ondrel::orchestrator {

void start(const std::filesystem::path& data, TerminalService& terminals) {
  load_lead_token(data);
  set_queen_session_listener(&queen_session_registration);
  // Her registration also ends when her terminal or her agent ends by itself.
  set_terminal_ended_listener(terminals, &queen_terminal_ended);
  // A closed session withdraws every registration it has; a caller that
  // says it closes the Orchestrator on a named host also withdraws one
  // there, made by an earlier run or not.
  set_session_end_hook(terminals, SessionEndStep::Registration, [](const SessionEnd& e) {
    drop_terminal_queen(e.id);
    queen_reg_forget_session(e.id, e.queen ? e.queen_host : std::nullopt);
  });
}

void open_launch_context(const std::filesystem::path& data) {
  set_launch_context(
      QueenLaunchContext{(data / "queen").string(), (data / "queen-mcp.json").string(), queen_system_prompt()});
}

}  // namespace ondrel::orchestrator

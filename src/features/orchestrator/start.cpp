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
  set_launch_context(
      QueenLaunchContext{(data / "queen").string(), (data / "queen-mcp.json").string(), queen_system_prompt()});
  set_queen_session_listener(&queen_session_registration);
  // Her registration also ends when her terminal or her agent ends by itself.
  set_terminal_ended_listener(terminals, &queen_terminal_ended);
  // A Rovur in a terminal that the person closes withdraws her registration
  // there too, on this computer or on her host.
  set_session_end_hook(terminals, "orchestrator",
                       [](const std::filesystem::path&, const std::string& id, const std::optional<std::string>& host) {
                         if (!is_terminal_queen(id)) return;
                         drop_terminal_queen(id);
                         queen_reg_forget_session(id, host);
                       });
}

}  // namespace ondrel::orchestrator

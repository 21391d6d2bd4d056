// The commands that talk to a running agent session through its driver:
// send a turn, answer a question or permission request, stop the running
// turn, end the session. One set serves every kind of driven session.
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "features/agents/drivers.hpp"
#include "features/agents/session_commands.hpp"

namespace ondrel {

namespace agents {

namespace {}  // namespace

void register_commands(Dispatcher& d) {
  d.async("agent_prompt", {"id", "text", "files"},
          [](std::string id, std::string text, std::optional<std::vector<std::string>> files) -> NullAnswer {
            TRY(prompt_agent_session(id, text, files.value_or(std::vector<std::string>{})));
            return nullptr;
          });
  d.async("agent_respond", {"id", "requestId", "optionId"},
          [](std::string id, std::string request_id, std::string option_id) -> NullAnswer {
            TRY(respond_agent_session(id, request_id, option_id));
            return nullptr;
          });
  d.async("agent_cancel", {"id"}, [](std::string id) -> NullAnswer {
    TRY(cancel_agent_turn(id));
    return nullptr;
  });
  d.sync("agent_stop", {"id"}, [](AppState& s, std::string id) -> NullAnswer {
    stop_agent_session(*s.terminal_service, id);
    return nullptr;
  });
}

}  // namespace agents

}  // namespace ondrel

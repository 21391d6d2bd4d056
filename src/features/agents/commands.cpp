// The commands that talk to a running agent session through its driver:
// send a turn, answer a question or permission request, stop the running
// turn, end the session. One set serves every kind of driven session.
#include "app/dispatch.hpp"
#include "features/agents/drivers.hpp"
#include "features/agents/session_commands.hpp"

namespace ondrel {

namespace agents {

void register_commands(Dispatcher& d) {
  d.async("agent_prompt", {"id", "text", "files"},
          [](std::string id, std::string text, std::optional<std::vector<std::string>> files) -> Answer {
            if (auto sent = prompt_agent_session(id, text, files.value_or(std::vector<std::string>{})); !sent)
              return std::unexpected(sent.error());
            return Json(nullptr);
          });
  d.async("agent_respond", {"id", "requestId", "optionId"},
          [](std::string id, std::string request_id, std::string option_id) -> Answer {
            if (auto answered = respond_agent_session(id, request_id, option_id); !answered)
              return std::unexpected(answered.error());
            return Json(nullptr);
          });
  d.async("agent_cancel", {"id"}, [](std::string id) -> Answer {
    if (auto cancelled = cancel_agent_turn(id); !cancelled) return std::unexpected(cancelled.error());
    return Json(nullptr);
  });
  d.sync("agent_stop", {"id"}, [](std::string id) -> Answer {
    stop_agent_session(id);
    return Json(nullptr);
  });
}

}  // namespace agents

}  // namespace ondrel

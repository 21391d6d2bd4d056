#include "features/agents/session_commands.hpp"

#include "base/failure.hpp"
#include "features/agents/agent_brief.hpp"
#include "features/agents/drivers.hpp"
#include "features/agents/queen_agents.hpp"
#include "features/caller/caller_registry.hpp"
#include "features/terminals/sessions.hpp"

namespace ondrel {

bool is_gate_question_id(std::string_view request_id) { return request_id.starts_with("cloud-gate-"); }

std::expected<void, Failure> prompt_agent_session(const std::string& id, const std::string& text,
                                                  const std::vector<std::string>& files) {
  auto driver = TRY(running_agent_driver(id));
  // A brief held since the start goes in front of the first turn.
  return driver->prompt(id, queen_acp_brief(id, wrap_with_agent_brief(id, text)), files);
}

std::expected<void, std::string> respond_agent_session(const std::string& id, const std::string& request_id,
                                                       const std::string& option_id) {
  // The Orchestrator's gate questions wait in the application itself, never in
  // the agent.
  if (is_gate_question_id(request_id)) {
    auto answered = TRY(answer_gate_question(id, request_id, option_id));
    if (answered == GateAnswer::done) return {};
  }
  auto driver = TRY(running_agent_driver(id));
  return driver->respond(id, request_id, option_id);
}

std::expected<void, std::string> cancel_agent_turn(const std::string& id) {
  // The Orchestrator's tool calls that wait for the person are declined
  // first, also when her agent has gone.
  deny_gate_questions(id);
  auto driver = TRY(running_agent_driver(id));
  return driver->cancel(id);
}

void stop_agent_session(TerminalService& terminals, const std::string& id) {
  (void)bump_start_ticket(terminals, id);
  drop_agent_brief(id);
  // Its later calls to the loopback endpoints are no longer recognised.
  unregister_session_caller(id);
  auto driver = running_agent_driver(id);
  remove_agent_session(id);
  if (driver) (*driver)->stop(id);
  end_queen_agent(id);
}

}  // namespace ondrel

#include "features/agents/session_commands.hpp"

#include "base/failure.hpp"
#include "base/runtime.hpp"
#include "features/agents/agent_brief.hpp"
#include "features/agents/drivers.hpp"
#include "features/agents/queen_agents.hpp"
#include "features/caller/caller_registry.hpp"
#include "features/terminals/sessions.hpp"

namespace ondrel {

namespace {

// A driver call may block: it waits on the blocking pool, and one that
// fails outright answers with that failure's text.
template <class F>
auto on_blocking_pool(F&& call) -> std::invoke_result_t<F> {
  using Answer = std::invoke_result_t<F>;
  return Runtime::global().block_on_or(std::forward<F>(call), [](const std::string& why) -> Answer {
    return std::unexpected(typename Answer::error_type(why));
  });
}

}  // namespace

bool is_gate_question_id(std::string_view request_id) { return request_id.starts_with("cloud-gate-"); }

std::expected<void, Failure> prompt_agent_session(const std::string& id, const std::string& text,
                                                  const std::vector<std::string>& files) {
  auto driver = TRY(running_agent_driver(id));
  // A brief held since the start goes in front of the first turn: the
  // Orchestrator's, else the one of the agent's session.
  const std::string turn = wrap_with_agent_brief(id, queen_acp_brief(id, text));
  return on_blocking_pool([&] { return driver->prompt(id, turn, files); });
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
  return on_blocking_pool([&] { return driver->respond(id, request_id, option_id); });
}

std::expected<void, std::string> cancel_agent_turn(const std::string& id) {
  // The Orchestrator's tool calls that wait for the person are declined
  // first, also when her agent has gone.
  deny_gate_questions(id);
  auto driver = TRY(running_agent_driver(id));
  return on_blocking_pool([&] { return driver->cancel(id); });
}

void stop_agent_session(TerminalService& terminals, const std::string& id) {
  (void)bump_start_ticket(terminals, id);
  // Her record goes, which declines her waiting tool calls, and so does a
  // brief not given yet.
  forget_queen_agent(id);
  drop_agent_brief(id);
  // Its later calls to the loopback endpoints are no longer recognised.
  unregister_session_caller(id);
  // Taken out once, so that a start that registers it meanwhile is either
  // stopped here or left running registered.
  auto driver_name = take_agent_session(id);
  if (!driver_name) return;
  // A registration with the companion tool that the id still has ends with
  // the session, whoever started it.
  set_queen_session(id, QueenSessionEvent::ended, true);
  if (auto driver = find_agent_driver(*driver_name)) (*driver)->stop(id);
}

}  // namespace ondrel

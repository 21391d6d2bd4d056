#include "features/acp/start.hpp"

#include <memory>
#include <utility>

#include "features/acp/acp_session.hpp"
#include "features/agents/drivers.hpp"

namespace ondrel::acp {

void start(StartOptions options) {
  set_session_ended_hook(std::move(options.session_ended));
  set_queen_rules(std::move(options.queen_rules));
  set_acp_event_sink(std::move(options.events));
  set_process_token_revoker(std::move(options.revoke_process_tokens));
  register_agent_driver(std::make_shared<AcpDriver>());
}

}  // namespace ondrel::acp

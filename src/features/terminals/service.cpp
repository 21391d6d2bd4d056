#include "features/terminals/service.hpp"

#include "features/terminals/service_state.hpp"

namespace ondrel {

TerminalService::TerminalService(SteadyNow clock, Spawn spawn) : state_(std::make_shared<TerminalsState>()) {
  state_->clock = std::move(clock);
  state_->spawn = spawn ? std::move(spawn) : Spawn(&open_app_pty);
}

std::shared_ptr<TerminalsState> terminals_state(const TerminalService& service) { return service.state_; }

}  // namespace ondrel

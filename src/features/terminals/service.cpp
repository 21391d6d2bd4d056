#include "features/terminals/service.hpp"

#include <mutex>

#include "features/terminals/service_state.hpp"

namespace ondrel {

namespace {

struct InPlace {
  std::mutex mu;
  std::shared_ptr<TerminalsState> state;
};

InPlace& in_place() {
  static InPlace slot;
  return slot;
}

std::shared_ptr<TerminalsState> make_state(SteadyNow clock, TerminalService::Spawn spawn) {
  auto state = std::make_shared<TerminalsState>();
  state->clock = std::move(clock);
  state->spawn = spawn ? std::move(spawn) : TerminalService::Spawn(&open_app_pty);
  return state;
}

}  // namespace

std::shared_ptr<TerminalsState> terminals_state() {
  auto& slot = in_place();
  std::lock_guard lk(slot.mu);
  if (!slot.state) slot.state = make_state({}, {});
  return slot.state;
}

TerminalService::TerminalService(SteadyNow clock, Spawn spawn)
    : state_(make_state(std::move(clock), std::move(spawn))) {}

TerminalService::~TerminalService() {
  if (!in_place_) return;
  auto& slot = in_place();
  std::shared_ptr<TerminalsState> ours;
  std::lock_guard lk(slot.mu);
  if (slot.state != state_) return;
  ours = std::move(slot.state);
  slot.state = std::move(before_);
}

void TerminalService::put_in_place() {
  auto& slot = in_place();
  std::lock_guard lk(slot.mu);
  if (slot.state == state_) return;
  before_ = std::exchange(slot.state, state_);
  in_place_ = true;
}

}  // namespace ondrel

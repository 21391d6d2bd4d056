#include "features/hostfs/service.hpp"

#include <mutex>

#include "features/hostfs/service_state.hpp"

namespace ondrel {

namespace {

struct InPlace {
  std::mutex mu;
  std::shared_ptr<HostfsState> state;
};

InPlace& in_place() {
  static InPlace slot;
  return slot;
}

std::shared_ptr<HostfsState> make_state(HostfsTransport transport, SteadyNow clock) {
  auto state = std::make_shared<HostfsState>();
  state->transport = std::move(transport);
  state->clock = std::move(clock);
  return state;
}

}  // namespace

std::shared_ptr<HostfsState> hostfs_state() {
  auto& slot = in_place();
  std::lock_guard lk(slot.mu);
  if (!slot.state) slot.state = make_state({}, {});
  return slot.state;
}

HostFileService::HostFileService(HostfsTransport transport, SteadyNow clock)
    : state_(make_state(std::move(transport), std::move(clock))) {}

HostFileService::~HostFileService() {
  if (!in_place_) return;
  auto& slot = in_place();
  std::shared_ptr<HostfsState> ours;
  std::lock_guard lk(slot.mu);
  if (slot.state != state_) return;
  ours = std::move(slot.state);
  slot.state = std::move(before_);
}

void HostFileService::put_in_place() {
  auto& slot = in_place();
  std::lock_guard lk(slot.mu);
  if (slot.state == state_) return;
  before_ = std::exchange(slot.state, state_);
  in_place_ = true;
}

void HostFileService::set_preparation_step(HostPreparationStep step) {
  std::lock_guard lk(state_->prepare_mu);
  state_->prepare = std::move(step);
}

}  // namespace ondrel

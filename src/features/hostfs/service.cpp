#include "features/hostfs/service.hpp"

#include <mutex>

#include "features/hostfs/service_state.hpp"
#include "features/remote/ssh.hpp"

namespace ondrel {

std::shared_ptr<HostfsState> hostfs_state(const HostFileService& files) { return files.state_; }

HostFileService::HostFileService(HostfsTransport transport, SteadyNow clock) : state_(std::make_shared<HostfsState>()) {
  state_->transport = std::move(transport);
  state_->clock = std::move(clock);
  // A link rides on the host's shared connection; closing that connection
  // drops the open session, for as long as this service lives.
  on_host_connection_closed([owner = std::weak_ptr<HostfsState>(state_)](const std::string& host) {
    if (auto st = owner.lock()) drop_host_session(*st, host);
  });
}

HostFileService::~HostFileService() = default;

void HostFileService::set_preparation_step(HostPreparationStep step) {
  std::lock_guard lk(state_->prepare_mu);
  state_->prepare = std::move(step);
}

}  // namespace ondrel

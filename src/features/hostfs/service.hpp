// The host file service's state in one object: each host's link record and
// session, the start locks, the answer cache and the host-file read cache,
// with the transport sessions start through, the clock a failed start is
// held on and the step run on a host before a start. The application builds
// one at set-up and hands it to the features (through `AppState` and their
// `start` functions); the folder's functions (client.hpp, helpers.hpp) take
// it as their first argument. A test builds its own with its own transport
// and clock, so no table outlives the test that filled it.
#pragma once

#include <memory>

#include "base/clock.hpp"
#include "features/hostfs/host_session.hpp"

namespace ondrel {

struct HostfsState;

class HostFileService {
 public:
  // An empty transport is ssh over the host's shared connection; an empty
  // clock is the steady clock.
  explicit HostFileService(HostfsTransport transport = {}, SteadyNow clock = {});
  // Sessions still open end as their last request lets go of them.
  ~HostFileService();
  HostFileService(const HostFileService&) = delete;
  HostFileService& operator=(const HostFileService&) = delete;

  // What must be done on a host before the service starts there (the app
  // ties the host's socket back to its loopback server); an error sentence
  // stops the start. An empty function removes it.
  void set_preparation_step(HostPreparationStep step);

 private:
  friend std::shared_ptr<HostfsState> hostfs_state(const HostFileService& files);
  std::shared_ptr<HostfsState> state_;
};

}  // namespace ondrel

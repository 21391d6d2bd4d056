// The host file service's state in one object: each host's link record and
// session, the start locks, the answer cache and the host-file read cache,
// with the transport sessions start through, the clock a failed start is
// held on and the step run on a host before a start. The application builds
// one at set-up and puts it in place for the folder's functions (client.hpp,
// helpers.hpp), which every feature calls; a test builds its own with its own
// transport and clock, so no table outlives the test that filled it.
#pragma once

#include <memory>

#include "features/hostfs/client.hpp"

namespace ondrel {

struct HostfsState;

class HostFileService {
 public:
  // An empty transport is ssh over the host's shared connection; an empty
  // clock is the steady clock.
  explicit HostFileService(HostfsTransport transport = {}, SteadyNow clock = {});
  // Takes itself out of place, putting back the one it replaced; sessions
  // still open end as their last request lets go of them.
  ~HostFileService();
  HostFileService(const HostFileService&) = delete;
  HostFileService& operator=(const HostFileService&) = delete;

  // Makes this the service the folder's functions use until it ends.
  void put_in_place();

  // What must be done on a host before the service starts there (the app
  // ties the host's socket back to its loopback server); an error sentence
  // stops the start. An empty function removes it.
  void set_preparation_step(HostPreparationStep step);

 private:
  std::shared_ptr<HostfsState> state_;
  std::shared_ptr<HostfsState> before_;
  bool in_place_ = false;
};

}  // namespace ondrel

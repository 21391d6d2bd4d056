// A host file service of the test's own, in place while it lives: fresh
// link records and caches, the given transport (ssh when none) and clock.
#pragma once

#include <utility>

#include "features/hostfs/bridge.hpp"
#include "features/hostfs/service.hpp"

namespace ondrel::testing {

struct HostFilesInPlace : HostFileService {
  explicit HostFilesInPlace(HostfsTransport transport = {}, SteadyNow clock = {})
      : HostFileService(std::move(transport), std::move(clock)) {
    put_files_in_place(this);
  }
  ~HostFilesInPlace() { put_files_in_place(nullptr); }
};

}  // namespace ondrel::testing

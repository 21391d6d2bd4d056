// A data folder for one test; the host-run table loaded from it is
// forgotten at the end.
#pragma once

#include <filesystem>

#include "features/remote/host_run.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {

struct RemoteDataDir {
  Sandbox sandbox;
  const std::filesystem::path& path = sandbox.root;
  ~RemoteDataDir() { reset_host_run_table(); }
};

}  // namespace ondrel::testing

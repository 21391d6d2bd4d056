// A sandbox recorded as the remote code's data folder for one test; the
// folder, and the host runs read from it, are forgotten at the end.
#pragma once

#include <filesystem>

#include "features/remote/host_run.hpp"
#include "features/remote/ssh.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {

struct RemoteDataDir {
  Sandbox sandbox;
  const std::filesystem::path& path = sandbox.root;
  RemoteDataDir() { set_remote_data_dir(path); }
  ~RemoteDataDir() {
    set_remote_data_dir("");
    reset_host_run_table();
  }
};

}  // namespace ondrel::testing

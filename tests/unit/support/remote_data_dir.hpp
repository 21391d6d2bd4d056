// A data folder for one test, recorded as the remote-hosts module's; the
// host-run table loaded from it is forgotten at the end, and the module's
// folder is put back.
#pragma once

#include <filesystem>
#include <string>

#include "features/remote/host_run.hpp"
#include "features/remote/ssh.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {

struct RemoteDataDir {
  Sandbox sandbox;
  const std::filesystem::path& path = sandbox.root;
  std::string was = remote_data_dir();
  RemoteDataDir() { set_remote_data_dir(path); }
  ~RemoteDataDir() {
    reset_host_run_table();
    set_remote_data_dir(was);
  }
};

}  // namespace ondrel::testing

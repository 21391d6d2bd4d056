// Set-up jobs on a host: ssh running a script there (the runner is the
// companion's set-up job runner; see setup_runner.hpp).
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "features/companion/setup/setup_runner.hpp"

namespace ondrel {

// A script on a host as a job: ssh with the shared options, "bash -s", the
// PATH prelude, "exec 2>&1" and the script's own "@@pid" line first.
// Its failure keeps the runner's code (a cancel is `cancelled`).
std::expected<SetupJobOutput, Failure> remote_host_script_job(const SetupEmitter& emit, const std::string& host,
                                                              const std::string& job, const std::string& script,
                                                              std::chrono::seconds limit);

}  // namespace ondrel

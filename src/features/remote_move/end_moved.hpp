// Ending the agent that a session moved back to this computer left on its
// host: only while the host's tmux session is still the one the
// application started, and then the pending move-back record goes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "features/remote/host_run.hpp"
#include "features/remote/runner.hpp"

namespace ondrel::move {

// Runs a script on the record's host (run_host_bash in the application).
using HostBash = std::function<SshRun(const std::string& script, Limit limit)>;

// The script that ends the run's tmux session while it is still the
// recorded one, then prints "@@gone" when the recorded session no longer
// answers as itself, else "@@stays".
std::string end_moved_script(std::string_view id, const HostRun& run);

// Ends the host side of the pending record of `id` (the newest, or the one
// stamped `at`) and removes that record. No record: nothing to do.
std::expected<void, Failure> end_moved_session(const std::filesystem::path& data_dir, const std::string& host,
                                               const std::string& id, std::optional<uint64_t> at, const HostBash& bash);

}  // namespace ondrel::move

// Freshen (bring a host's copy of a folder up to origin before a session
// starts there) and bring (bring this computer's copy and the host's copy
// of one branch together).
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "features/host_sync/scripts.hpp"

namespace ondrel {

std::expected<std::string, std::string> host_sync_freshen_task(const std::string& alias, const std::string& rcwd);
std::expected<std::string, std::string> host_sync_freshen_run(const std::string& alias, const ScriptRunner& runner,
                                                              const std::string& word, const std::string& rcwd,
                                                              bool checked);

// Moves this computer's work on a branch to the host's copy: (this
// computer's worktree, the host's worktree, its home expanded) → the move's
// short summary (the copy's three fingerprints), or an error sentence.
using HostMovePush =
    std::function<std::expected<std::string, std::string>(const std::string& mac_path, const std::string& host_path)>;

std::expected<std::string, std::string> host_sync_bring_task(const std::string& alias, const std::string& label,
                                                             const std::string& path, const std::string& host_path);

struct BringRoads {
  ScriptRunner mac;
  ScriptRunner host;
  std::function<std::expected<void, std::string>(const std::string& branch)> fetch_host_branch;
  HostMovePush move;
};
std::expected<std::string, std::string> host_sync_bring_run(const std::string& label, const std::string& path,
                                                            const std::string& host_folder, const BringRoads& roads);

std::expected<void, std::string> fetch_host_branch(const std::string& alias, const std::string& local_path,
                                                   const std::string& host_path, const std::string& branch);

}  // namespace ondrel

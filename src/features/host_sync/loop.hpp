// The state host sync keeps for the whole process, and the background loop
// that keeps a recent scan of every host the last tick named: it pushes host
// worktrees that are simply ahead of origin and fast-forwards clean host
// worktrees that are simply behind. One mutex guards the state; it is never
// held while a script runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "features/host_sync/scripts.hpp"
#include "features/host_sync/worktrees.hpp"
#include "records/host_records.hpp"

namespace ondrel {

using SyncClock = std::chrono::steady_clock;

struct HostScan {
  ScanReport report;
  std::optional<std::string> error;
  std::optional<SyncClock::time_point> full_at;
};

struct PushOutcome {
  std::string head;
  std::optional<std::string> reason;  // none: the push went through
  SyncClock::time_point at;
};

struct SameContent {
  std::string key;
  SyncClock::time_point at;
  bool equal = false;
};

struct HostSyncState {
  std::vector<Target> targets;
  bool loop_started = false;
  std::vector<std::string> pushed;  // at most 20, oldest first
  std::map<std::string, HostScan> scans;
  std::map<std::string, SyncClock::time_point> retry_after;
  std::map<std::string, PushOutcome> push_failures;
  std::map<std::string, SameContent> same_content;
};

// The process's one state and its mutex.
std::mutex& host_sync_mutex();
HostSyncState& host_sync_state();

bool is_valid_sync_target(const Target& t);
void keep_valid_targets(std::vector<Target>& targets);
// Stores the targets and starts the loop thread when none runs.
void remember_sync_targets(std::vector<Target> targets);
std::vector<std::string> host_roots(const std::vector<Target>& targets, const std::string& alias);

std::expected<HostScan, std::string> scan_host(const std::string& alias, const std::vector<std::string>& roots,
                                               bool full);
void push_ahead_worktrees(const std::string& alias, ScanReport& report);
HostScan fresh_host_scan(const std::string& alias, const std::vector<Target>& targets);

// Whether two copies hold the same files (the host's alias, this computer's
// worktree folder, the host's worktree folder).
using CopiesCompare =
    std::function<bool(const std::string& alias, const std::string& mac_path, const std::string& host_path)>;
bool same_content_cached(const std::string& alias, const WorktreeState& mac, const WorktreeState& host,
                         const CopiesCompare& compare);
HostRelation host_relation(const std::string& alias, const WorktreeState& mac, const WorktreeState& host);

// One pass of the loop (without its sleep); false when the loop is to end.
bool host_sync_pass();
// How long the loop sleeps between passes (tests make it short).
void set_host_sync_pause(std::chrono::milliseconds pause);
// Whether a loop thread runs.
bool host_sync_loop_running();
// Empties the state (tests); a running loop ends at its next pass.
void reset_host_sync_state();

}  // namespace ondrel

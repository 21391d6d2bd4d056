// Ending agent sessions on hosts: the script that ends a session's tmux
// session in the private server and removes its files, the end that `kill_pty`
// runs (owed to the host when it cannot be done now), and the once-per-run
// sweep of session files left by sessions that no longer exist.
//
// Owed ends live in a bounded list (at most 64) saved whole in
// hygiene-host-ends.json, each with the session's host run when known so a
// newer session under the same name is never the one ended. The janitor
// and the host forwarding retry them; a session started again on its host
// drops its owed end.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "features/remote/host_run.hpp"

namespace ondrel::host_hygiene {

inline constexpr size_t kMaxPendingEnds = 64;
inline constexpr uint8_t kMaxEndTries = 10;
inline constexpr const char* kHostEndsFileName = "hygiene-host-ends.json";

// The session id rule for host file names: 1 to 64 letters, digits or "-".
bool has_host_files(std::string_view id);

// One line: ends "cloud-<id>" in the private tmux server and, for an id with
// host files, removes its MCP configurations, settings and launch script.
std::string host_end_script(std::string_view id);

// Ends a host session whose start was overtaken, with its files there;
// the outcome is not looked at.
void hygiene_end_host_session(const std::string& host, const std::string& id);

// The body of `kill_pty` for a session on a host: ends it there, or owes
// the end to the host when that fails.
void end_host_session_or_defer(const std::string& host, const std::string& id, const std::optional<HostRun>& run);

// The sweep's script for the ids to keep (pure).
std::string sweep_script(const std::vector<std::string>& keep);
struct SweepResult {
  bool ran = false;
  uint64_t removed = 0;
};
// Removes session files older than an hour whose session is neither kept
// nor running; runs at most once per host and application run.
SweepResult sweep_host_session_files(const std::string& host, const std::vector<std::string>& keep);

// ---- owed ends

struct PendingEnd {
  std::string host;
  std::string id;
  uint8_t tries = 0;
  bool operator==(const PendingEnd&) const = default;
};

// The list as it stands (loaded from the data folder at first use).
std::vector<PendingEnd> pending_host_ends();
// The stored run of an owed end.
std::optional<HostRun> pending_end_run(const std::string& host, const std::string& id);

// Owes the end of `id` on `host`; nothing changes when it is owed already.
void add_pending_end(const std::string& host, const std::string& id, const std::optional<HostRun>& run);
// A session started again on the host: its owed end is dropped.
void drop_pending_end_on_start(const std::string& host, const std::string& id);

// One attempt to end an owed session on its host (10 s).
bool end_pending_host_session(const std::string& host, const std::string& id);

// The janitor's retry: drops the ends of live sessions, then tries at most
// four ends owed on the hosts visited in this pass. Gives the number ended.
size_t retry_pending_ends(const std::set<std::string>& live, const std::set<std::string>& visited);

// After a host's forwarding was prepared: tries that host's owed ends until
// the first failure or 20 seconds; the ends of live or pinned sessions are
// dropped without a try.
void settle_host_pending_ends(const std::string& host, const std::set<std::string>& live);

// Forgets the list and the swept hosts so the next use reads the file again (tests).
void reset_host_ends_for_tests();

}  // namespace ondrel::host_hygiene

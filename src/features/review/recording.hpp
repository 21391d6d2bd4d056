// Turn recording: opening and closing a session's turns with a snapshot at
// each mark, the paths the agent's edit tools named, and the shell commands
// inside a turn (a snapshot when a command starts and when it ends; every
// path that differs counts as the agent's own). Commands come from the
// interface (`review_tool`) or from Claude Code's hook posts.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/review/store.hpp"
#include "features/review/trees.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::review {

inline constexpr uint64_t kSnapshotReuseMs = 1000;
inline constexpr uint64_t kCommandLifetimeMs = 3'600'000;
inline constexpr uint64_t kSlowStartMs = 1800;

struct RunningCommand {
  std::string start_tree;
  WorktreeKey place;
  uint64_t started = 0;
};

// The first command a session started since its last turn mark: its start
// tree, when that tree's snapshot was finished, and whether any start since
// was slow. A turn whose start mark comes after the command began (the
// interface hears of the prompt later than the agent acts on it) starts at
// this tree rather than at its own later snapshot.
struct FirstStart {
  std::string tree;
  WorktreeKey place;
  uint64_t tree_at = 0;
  uint64_t started = 0;
  bool slow = false;
};

// (session id, tool id) -> the command's start; session id -> its first
// command since the last mark.
struct RunningCommands {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, RunningCommand> entries;
  std::map<std::string, FirstStart> first_starts;
};
RunningCommands& running_commands();

// Told of every "start" mark in a worktree, with the host, the session, the
// worktree root, its tree and the time the mark began; turn checkpoints
// keep their point before the prompt from it. It runs on the mark's thread,
// and the mark goes on whatever it did.
using TurnPointSaver = std::function<void(const Host& host, const std::string& id, const std::string& root,
                                          const std::string& tree, uint64_t at)>;
void set_turn_point_saver(TurnPointSaver saver);

// The turn started, continued or ended; none otherwise. A start enters the
// session in the running-turn table and an end takes it out.
std::expected<std::optional<TurnRecord>, Failure> mark_turn_record(HostFileService& host_files, const Host& host,
                                                                   const std::string& id, const std::string& folder,
                                                                   const std::string& phase);
// The same as JSON (null for none).
std::expected<Json, Failure> mark_turn(HostFileService& host_files, const Host& host, const std::string& id,
                                       const std::string& folder, const std::string& phase);
std::expected<void, Failure> touch_paths(HostFileService& host_files, const Host& host, const std::string& id,
                                         const std::string& folder, const std::vector<std::string>& paths);
// A start whose snapshot takes longer than kSlowStartMs on `now` (the real
// clock when empty) marks the open turn uncertain.
std::expected<void, Failure> record_tool_phase(HostFileService& host_files, const Host& host, const std::string& id,
                                               const std::string& folder, const std::string& phase,
                                               const std::string& tool_id, const SteadyNow& now = {});
// A Claude Code hook post about a shell tool; `settings_route` is true for
// posts on the hook settings' token. Failures go to standard error.
void handle_review_hook(HostFileService& host_files, const Json& post, bool settings_route);

}  // namespace ondrel::review

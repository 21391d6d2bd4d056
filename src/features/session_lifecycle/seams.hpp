// The worker-worktree records that the lifecycle shares with the session
// rights: the set of worktrees this run handed out, and the hand-over of a
// removed worktree to the pruning of its build folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::lifecycle {

// The worktrees this run handed out, by session id: kept only while the
// application runs; an id in it counts as a live session of this
// application when worktree holders are judged.
void mark_worktree(std::string_view session_id);
// Forgets the session in the set of worktrees this run handed out.
void unmark_worktree(std::string_view session_id);
// A copy of the ids, in no particular order.
std::vector<std::string> marked_worktrees();

// The removed worktree's top folder and common git folder from a removal
// answer's "@@build" block; none when the block is missing or malformed.
struct BuildBlock {
  std::string top;
  std::string common;
};
std::optional<BuildBlock> build_block(std::string_view answer);

// Hands a removal answer to the shared-build clean-up. Returns at once.
void start_build_cleanup(const std::filesystem::path& data_dir, const std::optional<std::string>& host,
                         std::string_view answer);
// The clean-up itself, set by the session rights when they register their
// commands; unset, a removal answer is not handed on.
using BuildCleanup = void (*)(const std::filesystem::path& data_dir, const std::optional<std::string>& host,
                              std::string_view answer);
void set_build_cleanup(BuildCleanup cleanup);

}  // namespace ondrel::lifecycle

// The worker-worktree records that the session rights feature will keep:
// the set of worktrees this run handed out, and the clean-up of a removed
// worktree's shared build output. Until that feature exists the set is
// empty and the build clean-up finds nothing to clean; neither reports
// anything it did not do.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel::lifecycle {

// Forgets the session in the set of worktrees this run handed out.
void unmark_worktree(std::string_view session_id);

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

}  // namespace ondrel::lifecycle

/*
 * Builds a branch name from a task and session id, passes a requested name only if the rights
 * check accepts it, and leaves the grant itself to the rights feature.
 */
#include "features/launch/worker_worktree.hpp"

#include "base/text.hpp"
#include "features/rights/checks.hpp"

namespace ondrel {

std::string app_branch_name(std::optional<uint64_t> task, std::string_view session_id) {
  std::string base = task ? "feat/task-" + std::to_string(*task) : "feat/work";
  std::string tail;
  // Other characters are skipped without counting: task 12 with session "A-9_xYz" gives
  // "feat/task-12-a9xy", while a shorter tail is not padded.
  for (char c : session_id) {
    if (tail.size() == 4) break;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      tail += static_cast<char>(text::ascii_lower(std::string(1, c))[0]);
  }
  return base + "-" + (tail.empty() ? "0000" : tail);
}

// A refused name comes back as none, just like no name, so the caller cannot tell them apart.
std::optional<std::string> valid_worktree_name_or_none(const std::optional<std::string>& branch) {
  if (branch && rights::is_safe_branch_name(*branch)) return branch;
  return std::nullopt;
}

std::expected<rights::WorktreeGrant, std::string> make_worker_worktree(const std::optional<std::string>& host,
                                                                       const std::string& folder,
                                                                       const std::string& branch,
                                                                       const rights::HolderInfo& holder) {
  return rights::grant_worker_worktree(host, folder, branch, holder);
}

}  // namespace ondrel

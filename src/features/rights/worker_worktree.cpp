/*
 * Gives a worker's launch its branch name, either generated from the session id or a requested one
 * that passes the check, then hands it to the grant and words a refusal.
 */
#include "features/rights/worker_worktree.hpp"

#include <cstdio>

#include "base/text.hpp"
#include "features/remote/ssh.hpp"
#include "features/rights/checks.hpp"

namespace ondrel {

std::string app_branch_name(std::optional<uint64_t> task, std::string_view session_id) {
  // The hash of the id as a text key: its bytes and a closing 0xff.
  std::string key(session_id);
  key += '\xff';
  const uint64_t h = siphash13_zero(key);
  char digits[9];
  // The masks keep the value within the eight digits and closing NUL the buffer holds. With task
  // 12 and a hash ending in 00ab the name is feat/task-12-00ab, zeros kept.
  if (task) {
    std::snprintf(digits, sizeof digits, "%04x", static_cast<unsigned>(h & 0xffff));
    return "feat/task-" + std::to_string(*task) + "-" + digits;
  }
  std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(h & 0xffffffffu));
  return std::string("feat/work-") + digits;
}

// A name that fails the check comes back as none, just as if no branch had been requested.
std::optional<std::string> valid_worktree_name_or_none(const std::optional<std::string>& branch) {
  if (branch && rights::is_safe_branch_name(*branch)) return branch;
  return std::nullopt;
}

std::expected<rights::WorktreeGrant, Failure> make_worker_worktree(const std::optional<std::string>& host,
                                                                   const std::string& folder, const std::string& branch,
                                                                   const rights::HolderInfo& holder) {
  return rights::grant_worker_worktree(host, folder, branch, holder);
}

Failure worktree_start_refusal(const Failure& why) {
  return {why.code, why.sentence + " The session was not started."};
}

}  // namespace ondrel

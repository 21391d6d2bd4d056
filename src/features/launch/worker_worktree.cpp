#include "features/launch/worker_worktree.hpp"

#include "base/places.hpp"
#include "base/text.hpp"
#include "features/remote/host_script.hpp"
#include "features/rights/checks.hpp"

namespace ondrel {

std::string app_branch_name(std::optional<uint64_t> task, std::string_view session_id) {
  std::string base = task ? "feat/task-" + std::to_string(*task) : "feat/work";
  std::string tail;
  for (char c : session_id) {
    if (tail.size() == 4) break;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      tail += static_cast<char>(text::ascii_lower(std::string(1, c))[0]);
  }
  return base + "-" + (tail.empty() ? "0000" : tail);
}

std::optional<std::string> valid_worktree_name_or_none(const std::optional<std::string>& branch) {
  if (branch && rights::is_safe_branch_name(*branch)) return branch;
  return std::nullopt;
}

std::expected<std::string, std::string> make_worker_worktree(const std::optional<std::string>& host,
                                                             const std::string& folder, const std::string& branch) {
  if (!rights::is_safe_branch_name(branch))
    return std::unexpected("\u201c" + branch + "\u201d is not a branch name the app creates.");
  const bool here = !host || host->empty() || *host == "local";
  if (!here) {
    if (!is_valid_host_name(*host)) return std::unexpected("invalid host");
    // The host resolves "~" itself; the jail there refuses what lies outside.
    if (folder != "~" && !is_valid_remote_path(folder)) return std::unexpected(outside_allowed_sentence(folder, *host));
  }
  return std::unexpected(std::string(kWorkerWorktreesNotBuilt));
}

}  // namespace ondrel

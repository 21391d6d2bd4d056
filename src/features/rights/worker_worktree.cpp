#include "features/rights/worker_worktree.hpp"

#include <cstdio>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "features/remote/ssh.hpp"
#include "features/rights/checks.hpp"
#include "features/session_lifecycle/worktree_scripts.hpp"

namespace ondrel {

std::string app_branch_name(std::optional<uint64_t> task, std::string_view session_id) {
  // The hash of the id as a text key: its bytes and a closing 0xff.
  std::string key(session_id);
  key += '\xff';
  const uint64_t h = siphash13_zero(key);
  char digits[9];
  if (task) {
    std::snprintf(digits, sizeof digits, "%04x", static_cast<unsigned>(h & 0xffff));
    return "feat/task-" + std::to_string(*task) + "-" + digits;
  }
  std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(h & 0xffffffffu));
  return std::string("feat/work-") + digits;
}

std::optional<std::string> valid_worktree_name_or_none(const std::optional<std::string>& branch) {
  if (branch && rights::is_safe_branch_name(*branch)) return branch;
  return std::nullopt;
}

MadeWorktree::MadeWorktree(const rights::WorktreeGrant& grant, std::string session_id, std::filesystem::path data_dir)
    : path_(grant.created ? grant.path : std::string()), id_(std::move(session_id)), data_dir_(std::move(data_dir)) {}

MadeWorktree::MadeWorktree(MadeWorktree&& o) noexcept
    : path_(std::exchange(o.path_, {})), id_(std::move(o.id_)), data_dir_(std::move(o.data_dir_)) {}

MadeWorktree& MadeWorktree::operator=(MadeWorktree&& o) noexcept {
  if (this != &o) {
    give_back();
    path_ = std::exchange(o.path_, {});
    id_ = std::move(o.id_);
    data_dir_ = std::move(o.data_dir_);
  }
  return *this;
}

MadeWorktree::~MadeWorktree() { give_back(); }

void give_back_worktree(const std::string& path, std::string_view session_id, const std::filesystem::path& data_dir) {
  auto out = lifecycle::release_worktree(path, std::nullopt, std::string(session_id), true, data_dir);
  if (!out) log_line("launch", "worktree %s: not given back: %s", path.c_str(), out.error().c_str());
  else if (!*out) log_line("launch", "worktree %s: kept, as it was used", path.c_str());
}

void MadeWorktree::give_back() {
  if (path_.empty()) return;
  const std::string path = std::exchange(path_, {});
  give_back_worktree(path, id_, data_dir_);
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

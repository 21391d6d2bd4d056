// The launch's worktree step for a worker whose role writes in a worktree
// of its own: the branch name the application generates, and the grant of
// the worker's worktree with the session as its holder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "features/rights/worktree_grant.hpp"

namespace ondrel {

// "feat/task-<task>" or "feat/work", then "-" and the first four letters or
// digits of the session id, lowered ("0000" when it has none).
std::string app_branch_name(std::optional<uint64_t> task, std::string_view session_id);

// The requested branch when it is one the application creates.
std::optional<std::string> valid_worktree_name_or_none(const std::optional<std::string>& branch);

// The worktree granted to the session, or the sentence that refuses it.
std::expected<rights::WorktreeGrant, std::string> make_worker_worktree(const std::optional<std::string>& host,
                                                                       const std::string& folder,
                                                                       const std::string& branch,
                                                                       const rights::HolderInfo& holder);

}  // namespace ondrel

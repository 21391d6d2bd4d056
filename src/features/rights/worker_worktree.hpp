// The launch's worktree step for a worker whose role writes in a worktree
// of its own: the branch name the application generates, and the grant of
// the worker's worktree with the session as its holder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "features/rights/worktree_grant.hpp"

namespace ondrel {

// "feat/task-<task>-" and four lower-case hex digits, or "feat/work-" and
// eight: the low 16 or 32 bits of the id's SipHash-1-3 (zero keys, the id's
// bytes and 0xff), so one session always asks for the same branch.
std::string app_branch_name(std::optional<uint64_t> task, std::string_view session_id);

// The requested branch when it is one the application creates.
std::optional<std::string> valid_worktree_name_or_none(const std::optional<std::string>& branch);

// The worktree granted to the session, or why not (held when another
// session still runs in it).
std::expected<rights::WorktreeGrant, Failure> make_worker_worktree(const std::optional<std::string>& host,
                                                                   const std::string& folder, const std::string& branch,
                                                                   const rights::HolderInfo& holder);
// A start refused for its worktree: the refusal's sentence and code, then
// " The session was not started.".
Failure worktree_start_refusal(const Failure& why);

}  // namespace ondrel

// The launch's worktree step for a worker whose role writes in a worktree
// of its own: the branch, host and folder checks. Making the worktree (the
// holder file, locks and warm copies) is not in this build, so a checked
// request is refused with a sentence rather than started in a folder that
// other sessions share.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

inline constexpr std::string_view kWorkerWorktreesNotBuilt =
    "This role writes only in a worktree of its own, and making worker worktrees is not in this build yet.";

// "feat/task-<task>" or "feat/work", then "-" and the first four letters or
// digits of the session id, lowered ("0000" when it has none).
std::string app_branch_name(std::optional<uint64_t> task, std::string_view session_id);

// The requested branch when it is one the application creates.
std::optional<std::string> valid_worktree_name_or_none(const std::optional<std::string>& branch);

// The worktree's folder, or the sentence that refuses it.
std::expected<std::string, std::string> make_worker_worktree(const std::optional<std::string>& host,
                                                             const std::string& folder, const std::string& branch);

}  // namespace ondrel

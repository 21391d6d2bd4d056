// How checkpoint code runs git (under one limit per operation: a cancel
// flag and a deadline), reads HEAD, writes the whole worktree as a tree
// without touching the repository's index, and commits such a tree.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel::rewind {

inline constexpr std::string_view kCancelled = "Cancelled. Nothing was changed.";
inline constexpr std::string_view kTooLong = "This took too long and was stopped.";
inline constexpr std::string_view kCheckpointEmail = "checkpoints@ondrel.invalid";

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct OpLimit {
  CancelFlag cancel;
  std::chrono::steady_clock::time_point deadline;

  static OpLimit fresh(std::chrono::seconds span, CancelFlag flag = nullptr) {
    if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
    return OpLimit{std::move(flag), std::chrono::steady_clock::now() + span};
  }
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> op_stop_reason(const OpLimit& limit);

// 40 to 64 hexadecimal digits.
bool is_object_id(std::string_view text);

// Standard output of git, or "git <first argument>: <standard error>".
std::expected<std::string, std::string> rewind_git(const OpLimit& limit, const std::filesystem::path& folder,
                                                   const std::vector<std::string>& args,
                                                   const std::optional<std::filesystem::path>& index_file = {},
                                                   const EnvPairs& extra_env = {});
std::expected<std::string, std::string> rewind_git_text(const OpLimit& limit, const std::filesystem::path& folder,
                                                        const std::vector<std::string>& args);
// Streams git's standard output into the open file `out_fd` instead of
// keeping it; errors as rewind_git's (and the system's text when a write
// fails).
std::expected<void, std::string> rewind_git_to_fd(const OpLimit& limit, const std::filesystem::path& folder,
                                                  const std::vector<std::string>& args, int out_fd);

std::optional<std::string> head_commit(const OpLimit& limit, const std::filesystem::path& folder);
std::expected<std::string, std::string> snapshot_tree(const OpLimit& limit, const std::filesystem::path& folder);
std::expected<std::string, std::string> commit_tree(const OpLimit& limit, const std::filesystem::path& folder,
                                                    const std::string& tree, const std::optional<std::string>& parent,
                                                    const std::string& message);

}  // namespace ondrel::rewind

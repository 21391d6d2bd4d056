// Releasing and closing a session's own worktree: the release drops the
// holder file (and the worktree with its branch when it was never used);
// the removal takes the worktree and, once merged into the base line, its
// branch. Both end a removal with the build block ("@@build", the top
// folder, the common git folder) for the shared-build clean-up.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel::lifecycle {

struct RemovalAnswer {
  bool removed = false;
  std::string branch;  // when removed
  std::string kept;    // why it stays, when the script said so

  static constexpr std::string_view record_name = "RemovalAnswer";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{required("removed", &RemovalAnswer::removed), required("branch", &RemovalAnswer::branch),
                      required("kept", &RemovalAnswer::kept)};
  }
};

Json removal_answer_json(const RemovalAnswer& a);

// `folder` is the value from folder_value, `id` the quoted session id.
std::string release_script(const std::string& folder, const std::string& id, bool drop);
std::string removal_script(const std::string& folder, const std::string& id, bool keep_branch);

RemovalAnswer parse_removal_answer(std::string_view answer);

// True when the worktree was dropped.
std::expected<bool, std::string> release_worktree(const std::string& folder, const std::optional<std::string>& host,
                                                  std::string_view session_id, bool drop,
                                                  const std::filesystem::path& data_dir);
std::expected<RemovalAnswer, std::string> close_worktree(const std::string& folder,
                                                         const std::optional<std::string>& host,
                                                         std::string_view session_id,
                                                         const std::filesystem::path& data_dir);

}  // namespace ondrel::lifecycle

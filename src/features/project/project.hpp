// Project folders on this computer: the repository a folder belongs to, the
// facts the project views show, and the project marker ".ondrel-id".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

class Dispatcher;

// The main work tree's root of the repository holding `folder`; "-" when the
// folder is not a folder; none when git gives no usable answer (no
// repository, a bare one, git missing).
std::optional<std::string> git_common_dir_root(const std::string& folder);

// `git rev-parse --show-toplevel` of each folder, in order; none where it
// gives nothing absolute.
std::vector<std::optional<std::string>> git_toplevels(const std::vector<std::string>& folders);

// Gives `folder` its marker when it needs one. None when it needs none or got
// one; else "taken", "missing", "broad", "inside" or the text of the error
// that stopped the write.
std::optional<std::string> give_project_id(const std::string& folder, const std::string& home);

// Whether `text` (trimmed) is a marker: 32 characters of 0-9 and a-f.
bool is_project_marker(std::string_view text);

struct ProjectInfo {
  bool exists = false;
  bool repo = false;
  std::optional<std::string> branch;
  uint64_t worktrees = 0;
  std::vector<std::string> worktree_paths;
  Json to_json() const;

  static constexpr std::string_view record_name = "ProjectInfo";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    using P = ProjectInfo;
    return std::tuple{required("exists", &P::exists), required("repo", &P::repo), required("branch", &P::branch),
                      required("worktrees", &P::worktrees), required("worktree_paths", &P::worktree_paths)};
  }
};

ProjectInfo project_facts(const std::string& folder);

// From `git worktree list --porcelain`: the worktrees less the main one,
// and the paths of those one can work in (no bare or prunable ones).
uint64_t linked_worktree_count(std::string_view listing);
std::vector<std::string> usable_worktree_paths(std::string_view listing);

}  // namespace ondrel

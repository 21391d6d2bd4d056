// The project's file list for the editor's filter (git's list of tracked
// and untracked files, else a bounded walk of the folder) and one folder's
// entries for its tree, as the companion tool's `ctx_tree` lists them.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/hostfs/helpers.hpp"

namespace ondrel::code {

inline constexpr size_t kTreeMaxFiles = 50000;
inline constexpr int kWalkMaxDepth = 12;

struct FileList {
  std::vector<std::string> files;
  bool truncated = false;
  std::string source;  // "git" or "walk"
  Json to_json() const;
};

std::expected<FileList, Failure> list_project_files(const HostArg& host, std::string_view cwd);

// Adds the files below `folder` to `list`; true when it stopped at the limit.
bool walk_project_folder(const HostArg& host, const std::string& root, const std::string& folder,
                         std::vector<std::string>& list, int depth);

// {"available": true, "entries", "via"} or {"available": false, "why"}.
std::expected<Json, Failure> list_folder_entries(const HostArg& host, std::string_view cwd, std::string_view dir);

}  // namespace ondrel::code

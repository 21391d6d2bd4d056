// The project's file list for the editor's filter (git's list of tracked
// and untracked files, else a bounded walk of the folder) and one folder's
// entries for its tree, as the companion tool's `ctx_tree` lists them.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/code/tool_reads.hpp"
#include "features/hostfs/helpers.hpp"
#include "records/record.hpp"

namespace ondrel::code {

inline constexpr size_t kTreeMaxFiles = 50000;
inline constexpr int kWalkMaxDepth = 12;

struct FileList {
  std::vector<std::string> files;
  bool truncated = false;
  std::string source;  // "git" or "walk"
  Json to_json() const;

  static constexpr std::string_view record_name = "FileList";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{required("files", &FileList::files), required("truncated", &FileList::truncated),
                      required("source", &FileList::source)};
  }
};

std::expected<FileList, Failure> list_project_files(HostFileService& host_files, const HostArg& host,
                                                    std::string_view cwd);

// Adds the files below `folder` to `list`; true when it stopped at the limit.
bool walk_project_folder(HostFileService& host_files, const HostArg& host, const std::string& root,
                         const std::string& folder, std::vector<std::string>& list, int depth);

struct FolderListed {
  Always<true> available;
  std::vector<TreeEntry> entries;
  std::string via;

  static constexpr std::string_view record_name = "FolderListed";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{required("available", &FolderListed::available), required("entries", &FolderListed::entries),
                      required("via", &FolderListed::via)};
  }
};
struct FolderUnlisted {
  Always<false> available;
  std::string why;

  static constexpr std::string_view record_name = "FolderUnlisted";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("available", &FolderUnlisted::available), required("why", &FolderUnlisted::why)};
  }
};

using FolderEntries = std::variant<FolderListed, FolderUnlisted>;

// The folder's entries, or why the tool did not list them.
std::expected<FolderEntries, Failure> folder_entries(HostFileService& host_files, const HostArg& host,
                                                     std::string_view cwd, std::string_view dir);
// The same as JSON.
std::expected<Json, Failure> list_folder_entries(HostFileService& host_files, const HostArg& host, std::string_view cwd,
                                                 std::string_view dir);

}  // namespace ondrel::code

// The folder picker's listing: the sub-folders of one folder, on this
// computer or on a host.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

class HostFileService;

class Dispatcher;

inline constexpr size_t kFolderListingMax = 500;

struct FolderEntry {
  std::string name;
  bool git = false;

  static constexpr std::string_view record_name = "FolderEntry";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("name", &FolderEntry::name), required("git", &FolderEntry::git)};
  }
};

struct FolderListing {
  std::string path;
  std::optional<std::string> parent;
  bool git = false;
  std::vector<FolderEntry> dirs;
  Json to_json() const;

  static constexpr std::string_view record_name = "FolderListing";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    return std::tuple{required("path", &FolderListing::path), required("parent", &FolderListing::parent),
                      required("git", &FolderListing::git), required("dirs", &FolderListing::dirs)};
  }
};

// An entry of a host's folder listing.
struct HostDirEntry {
  std::string name;
  bool is_dir = false;
};

std::expected<FolderListing, Failure> list_folder(HostFileService& files, const std::string& path,
                                                  const std::optional<std::string>& host);
std::expected<FolderListing, Failure> list_local_folder(const std::string& path);
std::expected<FolderListing, Failure> list_host_folder(HostFileService& files, const std::string& host,
                                                       const std::string& path);
// The folder above a host folder: none at the root and at <home>/src.
std::optional<std::string> host_parent_folder(const std::string& real, const std::optional<std::string>& home);

// Whether a listed entry is shown: not hidden, not an application bundle.
bool is_browsable_name(std::string_view name);
std::vector<std::string> keep_browsable_folders(const std::vector<HostDirEntry>& entries);
std::vector<std::string> git_marker_paths(const std::string& folder, const std::vector<std::string>& names);
// One entry of a folder read here, by the kind the read gave it (none when
// it could not be read, which hides the entry): shown when it is a folder,
// or a link that leads to one.
// The read's own word counts for a folder: one that cannot be searched, or
// a mount point that does not answer, is still listed.
std::optional<FolderEntry> folder_entry(std::string_view name, const std::filesystem::path& path,
                                        std::filesystem::file_type type);
// Sorts by lower-cased name (stable) and keeps the first 500.
void sort_and_cut(std::vector<FolderEntry>& entries);

}  // namespace ondrel

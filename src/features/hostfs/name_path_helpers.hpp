// Small helpers on names and paths that features all over the application
// call: host aliases, file-name matches, large files and candidate paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "features/hostfs/folder_listing.hpp"

namespace ondrel {

inline constexpr uint64_t kLargeFileBytes = 20971520;

// The names that pass the host name rule, in order.
std::vector<std::string> keep_safe_aliases(const std::vector<std::string>& names);
// The name is the path, or (without a "/") the path's last component.
bool path_matches_name(std::string_view name, std::string_view path);
// A regular file (the last step not followed) larger than 20 MiB.
bool is_large_file(const std::string& folder, const std::string& relative);
// (modification time, path) when the status can be read (links followed).
std::optional<std::pair<std::filesystem::file_time_type, std::string>> with_modified_time(const std::string& path);
// "<candidate>/archives" for each absolute candidate.
std::vector<std::string> archive_folders(const std::vector<std::string>& candidates);
// "<candidate>/daemon.sock" for every candidate.
std::vector<std::string> daemon_socket_candidates(const std::vector<std::string>& candidates);
// base + "/" + folder + "/" + id + ".jsonl" for each folder entry.
std::vector<std::string> transcript_candidates(const std::string& base, const std::vector<HostDirEntry>& entries,
                                               const std::string& id);
// ":(exclude,literal)" before each path.
std::vector<std::string> exclude_pathspecs(const std::vector<std::string>& paths);

}  // namespace ondrel

/*
 * Filters names and builds candidate paths for callers to try. Only is_large_file and
 * with_modified_time touch the file system; the builders do not check that a result exists.
 */
#include "features/hostfs/name_path_helpers.hpp"

#include <sys/stat.h>

#include "base/places.hpp"

namespace ondrel {

std::vector<std::string> keep_safe_aliases(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (is_valid_host_name(n)) out.push_back(n);
  return out;
}

bool path_matches_name(std::string_view name, std::string_view path) {
  if (name == path) return true;
  // A name with a slash must equal the whole path: "c" matches "a/b/c", but "b/c" does not.
  if (name.find('/') != std::string_view::npos) return false;
  auto slash = path.rfind('/');
  return (slash == std::string_view::npos ? path : path.substr(slash + 1)) == name;
}

// False when the status cannot be read, and for a symbolic link whatever its target's size;
// exactly 20971520 bytes is not yet large.
bool is_large_file(const std::string& folder, const std::string& relative) {
  struct stat st{};
  std::string p = join_path(folder, relative);
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kLargeFileBytes;
}

std::optional<std::pair<std::filesystem::file_time_type, std::string>> with_modified_time(const std::string& path) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  // With the time first, comparing pairs orders them by age, and the path breaks ties.
  return std::make_pair(t, path);
}

std::vector<std::string> archive_folders(const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates)
    if (!c.empty() && c.front() == '/') out.push_back(join_path(c, "archives"));
  return out;
}

// Unlike archive_folders, this keeps relative and empty candidates, so results match the input one
// to one.
std::vector<std::string> daemon_socket_candidates(const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) out.push_back(join_path(c, "daemon.sock"));
  return out;
}

std::vector<std::string> transcript_candidates(const std::string& base, const std::vector<HostDirEntry>& entries,
                                               const std::string& id) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (e.is_dir) out.push_back(base + "/" + e.name + "/" + id + ".jsonl");
  return out;
}

std::vector<std::string> exclude_pathspecs(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  // In git's pathspec syntax "literal" makes "*" and "?" in a file name stand for themselves.
  for (const auto& p : paths) out.push_back(":(exclude,literal)" + p);
  return out;
}

}  // namespace ondrel

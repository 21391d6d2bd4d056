/*
 * Gives each path of a request, up to the limit, its own status in request order, using one
 * batched stat_paths call. Paths that fail the lexical project rule are left out of that call and
 * still get an entry marked as not there. Only a missing project folder or an offline host fails
 * the whole request.
 */
#include "features/code/open_files.hpp"

#include <optional>

#include "base/failure.hpp"
#include "base/places.hpp"
#include "features/code/project_files.hpp"

namespace ondrel::code {

std::expected<std::vector<OpenFileStat>, Failure> open_file_stats(HostFileService& host_files, const HostArg& host,
                                                                  std::string_view cwd,
                                                                  const std::vector<std::string>& paths) {
  auto root = TRY(check_project_dir(host_files, host, cwd));
  size_t n = std::min(paths.size(), kStatMaxPaths);
  // Position of each path in the batch: for "a.c", "../x", "b.c" the slots are 0, none, 1 and
  // `looked` holds two paths.
  std::vector<std::optional<size_t>> slot(n);
  std::vector<std::string> looked;
  for (size_t i = 0; i < n; ++i) {
    auto rel = relative_project_path(root, paths[i]);
    if (!rel) continue;
    slot[i] = looked.size();
    looked.push_back(join_path(root, *rel));
  }
  std::vector<StatRecord> st = looked.empty() ? std::vector<StatRecord>() : stat_paths(host_files, host, looked);
  std::vector<OpenFileStat> out;
  for (size_t i = 0; i < n; ++i) {
    // A refused path, or an answer shorter than the batch, ends up as null here and is reported as
    // not existing.
    const StatRecord* r = slot[i] && *slot[i] < st.size() ? &st[*slot[i]] : nullptr;
    // Links are followed: a regular file at the end is there, wherever the
    // link leads (reading it is refused elsewhere).
    if (r && r->exists && r->file) out.push_back({paths[i], true, r->mtime_ms, r->size});
    else out.push_back({paths[i], false, std::nullopt, std::nullopt});
  }
  return out;
}

std::expected<Json, Failure> stat_open_files(HostFileService& host_files, const HostArg& host, std::string_view cwd,
                                             const std::vector<std::string>& paths) {
  return write_record(TRY(open_file_stats(host_files, host, cwd, paths)));
}

}  // namespace ondrel::code

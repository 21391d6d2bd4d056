/*
 * Hands files to the desktop, to be opened or shown in the file manager. Both entry points first
 * turn the request into a checked path and answer a bad one with a failure; a host's file is then
 * fetched through the cache, and the local path that results is opened. A session's file must pass
 * the session and withholding checks, a changed file must resolve inside the worktree.
 */
#include "features/media/open.hpp"

#include "base/failure.hpp"
#include "base/places.hpp"
#include "features/desktop/open_links.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/hostfs/host_files.hpp"
#include "features/hostfs/media_check.hpp"
#include "features/media/cache.hpp"
#include "features/media/info.hpp"
#include "features/media/withhold.hpp"
#include "features/review/state.hpp"
#include "features/review/trees.hpp"

namespace ondrel::media {

namespace {

std::filesystem::path copies_dir() { return media_data_dir().value_or(app_data_dir()); }

}  // namespace

std::expected<void, Failure> open_media_file(HostFileService& host_files, const std::string& cwd,
                                             const std::string& session, const std::string& path, bool reveal,
                                             const std::optional<std::string>& host, const CtxReadAsker& ask) {
  if (!host) {
    auto check = check_local_media_path(cwd, session, path, true);
    if (check.kind == LocalMedia::Kind::refused) return std::unexpected(check.refusal);
    if (check.kind == LocalMedia::Kind::missing) return std::unexpected(std::string(kGoneSentence));
    // Comes before the choice between revealing and opening, so it holds for both.
    if (auto reason = media_withhold_reason(host_files, std::nullopt, cwd, check.path,
                                            static_cast<uint64_t>(check.st.st_size), file_mtime_ns(check.st), {}, ask))
      return std::unexpected(*reason);
    return reveal ? reveal_in_file_manager(check.path) : open_path_safely(check.path);
  }
  auto check = check_media_path(host_files, host, cwd, session, resolve_host_media_path(cwd, path), true);
  if (check.kind == MediaCheck::Kind::Refused) return std::unexpected(check.refusal);
  if (check.kind == MediaCheck::Kind::NotFound) return std::unexpected(std::string(kGoneSentence));
  if (auto reason = media_withhold_reason(host_files, host, cwd, check.path, check.size, check.mtime_ns, {}, ask))
    return std::unexpected(*reason);
  auto copy = TRY(cache_remote_file(host_files, copies_dir(), host, check.path, kOpenCopyLimit));
  return open_artifact_path(copy, reveal);
}

std::expected<void, Failure> open_changed_file_external(HostFileService& host_files, const std::string& cwd,
                                                        const std::string& path,
                                                        const std::optional<std::string>& host) {
  // When no worktree root is found, the session's folder serves as the root.
  std::string root = review::worktree_root(host_files, host, cwd).value_or(cwd);
  std::string_view rel = path;
  // The root "/w/repo" turns "/w/repo/src/a.c" into "src/a.c". The test for "/" leaves
  // "/w/repo2/a.c" as it is; the length test comes first to keep the index in range and to leave a
  // name over.
  if (rel.size() > root.size() + 1 && rel.starts_with(root) && rel[root.size()] == '/')
    rel.remove_prefix(root.size() + 1);
  auto resolved = TRY(review::resolve_in_worktree(root, rel));
  auto st = stat_path(host_files, host, resolved.string());
  // A missing path and a folder get the same sentence.
  if (!st.exists || !st.file) return std::unexpected(std::string(kNotInWorktree));
  auto copy = TRY(cache_remote_file(host_files, copies_dir(), host, resolved.string(), kExternalCopyLimit));
  // A local file went through the same cache call; only the function that opens the result
  // differs.
  if (!host) return open_path_safely(copy);
  return open_artifact_path(copy, false);
}

}  // namespace ondrel::media

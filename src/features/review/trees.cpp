/*
 * Records the state of a worktree as a git tree id without changing the repository's own index,
 * and compares or reads such trees afterwards. snapshot_worktree_tree stages everything in a
 * temporary copy of the index and writes a tree from it; the other functions take the resulting
 * ids to list changed files or fetch one entry or its bytes. The git commands go through run_git,
 * where the host decides whether they run here or through the host service. The last snapshot of
 * each worktree is shared under g_last_mu. This code makes no ref to its trees, so git's garbage
 * collection may in time drop them.
 */
#include "features/review/trees.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/hostfs/name_path_helpers.hpp"
#include "features/review/state.hpp"

namespace ondrel::review {

namespace fs = std::filesystem;

namespace {

std::mutex g_last_mu;
// Keyed by the host and the root's text as given; same_worktree is the comparison that looks past
// a trailing slash.
std::map<WorktreeKey, LastSnapshot> g_last;
std::atomic<uint64_t> g_snapshots{0};

// Empty pieces are dropped, so the NUL that ends git's -z output adds no entry: "a", NUL, "b", NUL
// gives two strings.
std::vector<std::string> split_nul(std::string_view bytes) {
  std::vector<std::string> out;
  std::string text = text::utf8_lossy(bytes);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A run of blanks separates once, which matters for ls-tree -l, where the size column is padded
// with spaces.
std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class T>
std::optional<T> read_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    T d = static_cast<T>(c - '0');
    // Tests before multiplying, so nothing wraps. For 32 bits with v at 429496729, a next digit of
    // 5 passes (4294967295 is the maximum), while 6 lowers the bound to 429496728 and is refused.
    if (v > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::string> path_parts(const std::string& p) {
  std::vector<std::string> out;
  for (const auto& c : fs::path(p)) {
    auto s = c.string();
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

}  // namespace

Json turn_file_json(const TurnFile& f) { return write_record(f); }

WorktreeKey worktree_key(const Host& host, const std::string& root) { return {host, root}; }

// Roots are compared by their names, so "/w/" equals "/w" and "/w//src" equals "/w/src". The disk
// is not asked: links and ".." are not resolved.
bool same_worktree(const WorktreeKey& a, const WorktreeKey& b) {
  return a.first == b.first && path_parts(a.second) == path_parts(b.second);
}

std::optional<LastSnapshot> last_snapshot(const WorktreeKey& key) {
  std::lock_guard lock(g_last_mu);
  auto it = g_last.find(key);
  if (it == g_last.end()) return std::nullopt;
  return it->second;
}

void forget_last_snapshots_for_tests() {
  std::lock_guard lock(g_last_mu);
  g_last.clear();
}

uint64_t snapshot_count() { return g_snapshots.load(); }

// Git ids have 40 hex digits with SHA-1 and 64 with SHA-256. Only the form is tested, not whether
// such a tree exists.
bool is_tree_id(std::string_view text) {
  if (text.size() < 40 || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

// A command that could not run and one that ended with a nonzero code both come back as an error
// sentence, for the latter git's own error output. The output is returned as raw bytes, since it
// may hold NULs or file contents.
std::expected<std::string, std::string> run_git(HostFileService& host_files, const Host& host,
                                                const std::string& folder, const std::vector<std::string>& args,
                                                const std::optional<std::string>& index_file) {
  std::vector<std::string> full;
  // Here a repository's own settings must not start a program (a file
  // system monitor) while the review looks at it; the host's service adds
  // the same setting itself.
  if (!host) full = {"-c", "core.fsmonitor=false"};
  // Git accepts -c only ahead of the subcommand, so the caller's arguments follow it.
  full.insert(full.end(), args.begin(), args.end());
  auto r = TRY(sentence_only(host_git(host_files, host, folder, full, index_file)));
  if (r.code != 0) return std::unexpected(r.err);
  return std::move(r.out);
}

// For answers of a single value, such as a path or an id; trimming would damage file contents.
std::expected<std::string, std::string> run_git_text(HostFileService& host_files, const Host& host,
                                                     const std::string& folder, const std::vector<std::string>& args) {
  auto r = run_git(host_files, host, folder, args);
  if (!r) return r;
  return std::string(text::trim(text::utf8_lossy(*r)));
}

std::optional<std::string> worktree_root(HostFileService& host_files, const Host& host, const std::string& folder) {
  // A name holding a NUL names no folder: the system would read it only up
  // to the NUL, a folder it was not asked about.
  if (folder.empty() || folder.find('\0') != std::string::npos) return std::nullopt;
  if (!stat_path(host_files, host, folder).dir) return std::nullopt;
  // A folder deep inside a worktree gives the worktree's top. Outside of one git exits with an
  // error, which becomes none here.
  auto top = run_git_text(host_files, host, folder, {"rev-parse", "--show-toplevel"});
  if (!top || top->empty()) return std::nullopt;
  return *top;
}

std::vector<std::string> paths_over_size_limit(HostFileService& host_files, const Host& host, const std::string& root,
                                               const std::vector<std::string>& paths) {
  if (!host) return stat_paths_in(root, paths);
  std::vector<std::string> joined;
  for (const auto& p : paths) joined.push_back(join_path(root, p));
  auto stats = stat_paths(host_files, host, joined);
  std::vector<std::string> out;
  // Stats are matched to paths by position. A path left without an answer counts as not too large,
  // and so does a file of exactly the limit.
  for (size_t i = 0; i < paths.size() && i < stats.size(); ++i)
    if (stats[i].file && stats[i].size > kSnapshotFileLimit) out.push_back(paths[i]);
  return out;
}

std::expected<std::string, std::string> snapshot_worktree_tree(HostFileService& host_files, const Host& host,
                                                               const std::string& root) {
  // Git names the index relative to the folder it runs in unless asked for
  // an absolute path. A host's git may predate that form, so there the
  // plain answer is joined to the root git ran in: the same file.
  std::string index_path = TRY(
      host ? run_git_text(host_files, host, root, {"rev-parse", "--git-path", "index"})
           : run_git_text(host_files, host, root, {"rev-parse", "--path-format=absolute", "--git-path", "index"}));
  // Git may answer ".git/index". In a linked worktree the index lies elsewhere, which is why git
  // is asked instead of the path being built from the root.
  if (!index_path.starts_with('/')) index_path = join_path(root, index_path);
  // A token of its own for each snapshot keeps two running at once from writing the same temporary
  // index.
  const std::string token = new_random_token();
  std::string temp;
  if (!host) {
    auto dir = review_dir();
    if (!dir) return std::unexpected(std::string(kStoreNotReady));
    temp = (*dir / ("idx-" + token)).string();
  } else {
    // The review folder is on this computer, so a host's copy is placed beside the index it is
    // made from.
    temp = index_path + ".cloud-" + token;
  }
  // A new repository may have no index yet. The temporary file then does not exist either, and
  // `git add` starts it from nothing.
  if (stat_path(host_files, host, index_path).file) {
    if (!host) {
      std::error_code ec;
      fs::copy_file(index_path, temp, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        remove_path_at(host_files, host, temp);
        return std::unexpected(ec.message());
      }
      // The copy keeps the index's time, so git trusts its cached stat data
      // and hashes only what changed.
      struct stat st{};
      if (::stat(index_path.c_str(), &st) == 0) {
        struct timespec times[2];
        // The first entry is the access time, left as it is; the second is the modification time.
        // Git rereads files whose time is not older than the index's, so a newer time on the copy
        // could hide an edit made in the same clock tick as the index was written.
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = st.st_mtim;
        ::utimensat(AT_FDCWD, temp.c_str(), times, 0);
      }
    } else {
      auto copied = hostfs_call(host_files, *host, Json{{"op", "copy"}, {"from", index_path}, {"to", temp}}, {}, false);
      // The index can vanish between the stat and the copy; that is handled like a repository
      // without one.
      if (!copied && copied.error().code != ErrorCode::missing) return std::unexpected(copied.error().sentence);
    }
  }
  std::vector<std::string> untracked;
  // Only untracked files are held to the size limit; a large file git already tracks stays in the
  // snapshot. If the listing fails, the snapshot goes on with nothing excluded.
  if (auto others = run_git(host_files, host, root, {"ls-files", "-z", "--others", "--exclude-standard"}))
    untracked = split_nul(*others);
  // With -A the tree also records deletions. The exclusions added below narrow the "." and so
  // belong after the "--".
  std::vector<std::string> add = {"add", "-A", "--", "."};
  for (auto& spec : exclude_pathspecs(paths_over_size_limit(host_files, host, root, untracked)))
    add.push_back(std::move(spec));
  auto added = run_git(host_files, host, root, add, temp);
  std::expected<std::string, std::string> written = std::unexpected(std::string());
  if (added) written = run_git(host_files, host, root, {"write-tree"}, temp);
  // Cleans up before either error is returned, so a failed `add` or `write-tree` leaves no copy
  // behind. The ".lock" file is what git leaves when it is stopped while writing an index.
  remove_path_at(host_files, host, temp);
  remove_path_at(host_files, host, temp + ".lock");
  if (!added) return std::unexpected(added.error());
  if (!written) return std::unexpected(written.error());
  std::string tree(text::trim(text::utf8_lossy(*written)));
  if (!is_tree_id(tree)) return std::unexpected(std::string("git write-tree gave no tree"));
  {
    // Reached only with a valid tree, so a failed snapshot leaves the previous entry in place. The
    // time is that of the end of the snapshot.
    std::lock_guard lock(g_last_mu);
    g_last[worktree_key(host, root)] = LastSnapshot{tree, now_ms()};
  }
  ++g_snapshots;
  return tree;
}

std::expected<std::vector<std::string>, std::string> changed_paths(HostFileService& host_files, const Host& host,
                                                                   const std::string& root, const std::string& a,
                                                                   const std::string& b) {
  // A tree id is derived from the content, so equal ids mean no changes and git need not run.
  if (a == b) return std::vector<std::string>{};
  // Without rename detection a moved file shows up as both its old and its new path.
  auto out = TRY(run_git(host_files, host, root, {"diff-tree", "-r", "-z", "--no-renames", "--name-only", a, b}));
  return split_nul(out);
}

std::expected<std::vector<TurnFile>, std::string> turn_files(HostFileService& host_files, const Host& host,
                                                             const std::string& root, const std::string& start,
                                                             const std::string& end,
                                                             const std::vector<std::string>& touched) {
  if (start == end) return std::vector<TurnFile>{};
  std::expected<std::string, std::string> numstat = std::unexpected(std::string());
  // The two listings run side by side. The thread writes `numstat`, which is read only after the
  // join, and the join comes before any return because destroying a running std::thread ends the
  // program.
  std::thread second([&] {
    numstat = run_git(host_files, host, root, {"diff-tree", "-r", "-z", "--no-renames", "--numstat", start, end});
  });
  auto raw = run_git(host_files, host, root, {"diff-tree", "-r", "-z", "--no-renames", "--raw", start, end});
  second.join();
  if (!raw) return std::unexpected(raw.error());
  if (!numstat) return std::unexpected(numstat.error());

  std::vector<TurnFile> files;
  auto pieces = split_nul(*raw);
  // With -z each change is two pieces: ":100644 100755 <old id> <new id> M", then the path. After
  // the colon is removed, fields 0 and 1 are the modes and field 4 is the status.
  for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
    std::string_view head = pieces[i];
    while (head.starts_with(':')) head.remove_prefix(1);
    auto fields = split_ws(head);
    TurnFile f;
    f.path = pieces[i + 1];
    f.status = fields.size() >= 5 && !fields[4].empty() ? fields[4].substr(0, 1) : "M";
    // Git's modes for a symbolic link and a submodule. Either side counts, so a plain file
    // replaced by a link is special too.
    auto special = [](const std::string& m) { return m == "120000" || m == "160000"; };
    f.special = (fields.size() >= 1 && special(fields[0])) || (fields.size() >= 2 && special(fields[1]));
    files.push_back(std::move(f));
  }
  for (const auto& piece : split_nul(*numstat)) {
    size_t t1 = piece.find('\t');
    if (t1 == std::string::npos) continue;
    size_t t2 = piece.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    // "12", tab, "3", tab, "a.cpp" gives 12 added and 3 deleted. The path is everything after the
    // second tab, so a tab in a file name does no harm.
    std::string added = piece.substr(0, t1), deleted = piece.substr(t1 + 1, t2 - t1 - 1), path = piece.substr(t2 + 1);
    for (auto& f : files) {
      if (f.path != path) continue;
      // Git prints "-" for both counts of a binary file; read_unsigned refuses that and the counts
      // become 0.
      f.binary = added == "-";
      f.add = read_unsigned<uint32_t>(added).value_or(0);
      f.del = read_unsigned<uint32_t>(deleted).value_or(0);
      break;
    }
  }
  // An untracked file that grew past the size limit drops out of the end
  // snapshot and looks deleted; while it is there it was not.
  std::vector<std::string> gone;
  for (const auto& f : files)
    if (f.status == "D") gone.push_back(f.path);
  if (!gone.empty()) {
    // Looks at the worktree as it is now and not at the end tree, so the same two trees can give
    // another list later.
    auto large = paths_over_size_limit(host_files, host, root, gone);
    std::erase_if(files, [&](const TurnFile& f) {
      return f.status == "D" && std::find(large.begin(), large.end(), f.path) != large.end();
    });
  }
  for (auto& f : files) f.own = std::find(touched.begin(), touched.end(), f.path) != touched.end();
  // Files the turn touched itself come first; within both groups git's order is kept.
  std::stable_partition(files.begin(), files.end(), [](const TurnFile& f) { return f.own; });
  return files;
}

// Three outcomes: an error when git fails, an empty optional when the tree lacks the path, and
// otherwise the entry.
std::expected<std::optional<TreeEntry>, std::string> tree_entry(HostFileService& host_files, const Host& host,
                                                                const std::string& root, const std::string& tree,
                                                                const std::string& path) {
  auto out = TRY(run_git(host_files, host, root, {"ls-tree", "-l", "-z", tree, "--", path}));
  for (const auto& piece : split_nul(out)) {
    size_t tab = piece.find('\t');
    // Git may list other entries for the argument, so only the one whose path is exactly equal
    // counts.
    if (tab == std::string::npos || piece.substr(tab + 1) != path) continue;
    auto fields = split_ws(std::string_view(piece).substr(0, tab));
    TreeEntry e;
    if (fields.size() >= 1) e.mode = fields[0];
    if (fields.size() >= 3) e.id = fields[2];
    // Git prints "-" as the size of anything but a blob, and that reads as none.
    if (fields.size() >= 4) e.size = read_unsigned<uint64_t>(fields[3]);
    return e;
  }
  return std::optional<TreeEntry>{};
}

// A failed git call and a path missing from the tree both give none; use tree_entry where the
// difference matters.
std::optional<std::string> tree_entry_mode(HostFileService& host_files, const Host& host, const std::string& root,
                                           const std::string& tree, const std::string& path) {
  auto e = tree_entry(host_files, host, root, tree, path);
  if (!e || !*e) return std::nullopt;
  return (*e)->mode;
}

bool is_special_mode(const std::optional<std::string>& mode) {
  return mode && (*mode == "120000" || *mode == "160000");
}

std::expected<BlobRead, std::string> blob_at(HostFileService& host_files, const Host& host, const std::string& root,
                                             const std::string& tree, const std::string& path, bool capped) {
  auto e = TRY(tree_entry(host_files, host, root, tree, path));
  if (!e) return BlobRead{};
  // The size comes from the tree listing, so an oversized blob is turned down before any of its
  // bytes are fetched. With `capped` false any size is read.
  if (capped && e->size && *e->size > kBlobLimit) return BlobRead{BlobRead::Kind::too_large, *e->size, {}};
  // The bytes are as git stores them, without checkout conversions such as line endings.
  auto bytes = TRY(run_git(host_files, host, root, {"cat-file", "blob", e->id}));
  BlobRead r{BlobRead::Kind::bytes, bytes.size(), std::move(bytes)};
  return r;
}

bool is_too_large(HostFileService& host_files, const Host& host, const std::string& root, const std::string& path) {
  return !paths_over_size_limit(host_files, host, root, {path}).empty();
}

std::expected<std::optional<std::string>, std::string> read_whole_file(HostFileService& host_files, const Host& host,
                                                                       const std::string& path) {
  auto r = read_file_capped(host_files, host, path, kNoCap);
  if (!r) {
    // No file at the path is an answer, not a failure. Other errors stay errors, so an unreadable
    // file is not taken for a deleted one.
    if (r.error().code == ErrorCode::missing || r.error().code == ErrorCode::not_a_file)
      return std::optional<std::string>{};
    return std::unexpected("The file cannot be read (" + r.error().sentence + ").");
  }
  return std::optional<std::string>(**r);
}

}  // namespace ondrel::review

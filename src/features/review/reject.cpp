/*
 * Takes one file's part of a finished turn back to the turn's start tree, and puts the replaced
 * content back on request. A reject first checks the turn and the path, then takes the store lock,
 * compares the start, end and current content, saves an undo record and only after that changes
 * the worktree. The token it returns names the record and its copies in the undo folder; an undo
 * reads them to see whether the file is still as the reject left it. Both directions change files
 * through write_file_at and remove_file_at, which refuse a target outside the root.
 */
#include "features/review/reject.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/review/recording.hpp"
#include "features/review/state.hpp"
#include "features/review/trees.hpp"
#include "features/review/views.hpp"

namespace ondrel::review {

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> g_undo_written{0};

// Compares whole path parts, so "/w/app2" is not inside "/w/app", while a trailing slash on either
// side makes no difference. Equal paths count as inside. The test is on the text alone: links and
// ".." parts are not resolved, so target_in has to look for ".." itself.
bool path_inside(const std::string& inner, const std::string& outer) {
  fs::path i(inner), o(outer);
  auto ii = i.begin();
  for (auto oi = o.begin(); oi != o.end(); ++oi) {
    if (oi->empty()) continue;
    while (ii != i.end() && ii->empty()) ++ii;
    if (ii == i.end() || *ii != *oi) return false;
    ++ii;
  }
  return true;
}

// A host's stat of one path; a host that cannot be asked answers its own
// failure, never a record of nothing there.
std::expected<StatRecord, Failure> host_stat(HostFileService& host_files, const Host& host, const std::string& path) {
  auto items = TRY(hostfs_read_items(host_files, host, {path}));
  return items.empty() ? StatRecord{} : items.back();
}

// The path's real place on the host, none when nothing is there.
std::expected<std::optional<std::string>, Failure> host_real_path(HostFileService& host_files, const Host& host,
                                                                  const std::string& path) {
  auto st = TRY(host_stat(host_files, host, path));
  // A path that exists but comes with no real place counts as none too, so callers never compare
  // against an empty path.
  if (!st.exists || st.real.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(st.real));
}

// The file's place split for the walk that never follows a link: the
// folders below the worktree root and the file's name. A host's service
// resolves the parent itself, so there the parent's real path must lie in
// the root's.
struct Target {
  std::string root;
  std::vector<std::string> folders;
  std::string name;
};

// For root "/w" and file "/w/src/a.cpp" this gives the folders {"src"} and the name "a.cpp".
// Without a host nothing is looked up on disk here: links are dealt with later, by the nofollow
// walk that receives these parts.
std::expected<Target, Failure> target_in(HostFileService& host_files, const Host& host, const std::string& root,
                                         const std::string& abs) {
  if (!path_inside(abs, root)) return std::unexpected(std::string(kOutsideWorktree));
  fs::path rel = fs::path(abs).lexically_relative(root);
  Target t{root, {}, rel.filename().string()};
  for (const auto& part : rel.parent_path()) t.folders.push_back(part.string());
  // The file "/w/../etc/x" passes path_inside, since its leading parts match "/w", but its
  // relative form "../etc/x" has a ".." folder and is refused here. A path equal to the root
  // becomes "." and is refused by its name.
  if (t.name.empty() || t.name == "." || t.name == ".." ||
      std::any_of(t.folders.begin(), t.folders.end(), [](const std::string& f) { return f == ".."; }))
    return std::unexpected(std::string(kOutsideWorktree));
  if (host) {
    auto real_root = TRY(host_real_path(host_files, host, root));
    // The nearest existing folder above the file must lie inside the root.
    fs::path dir = fs::path(abs).parent_path();
    std::optional<std::string> real_dir;
    // The write may have to make folders, so the parent need not exist yet. For
    // "/w/new/deep/a.txt" with only "/w" there, the loop asks for "/w/new/deep", "/w/new" and then
    // "/w", whose real place is compared. A host that fails to answer ends the whole call through
    // TRY, and the top of the file system ends the climb.
    while (!dir.empty() && !(real_dir = TRY(host_real_path(host_files, host, dir.string()))) && dir.has_relative_path())
      dir = dir.parent_path();
    if (!real_root || !real_dir || !path_inside(*real_dir, *real_root))
      return std::unexpected(std::string(kOutsideWorktree));
  }
  return t;
}

// A walk stopped at a folder level: a link there would lead out of the
// worktree; anything else standing in the folder's place (a file) is the
// system's "Not a directory".
Failure nofollow_failure(const NofollowOutcome& o, const Target& t) {
  if (o.code == NofollowCode::failed) return system_failure(o.error, std::strerror(o.error));
  fs::path level(t.root);
  // The index counts the folders below the root from zero: with folders {"a", "b"} and index 1 the
  // level looked at is root/a/b.
  for (size_t k = 0; k <= o.index && k < t.folders.size(); ++k) level /= t.folders[k];
  struct stat st{};
  // lstat looks at the link itself; stat would report the folder behind it and the two cases could
  // not be told apart. A level that has vanished in the meantime gets the outside-worktree
  // sentence as well.
  if (o.code == NofollowCode::refused_at && ::lstat(level.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
    return system_failure(ENOTDIR, std::strerror(ENOTDIR));
  return std::string(kOutsideWorktree);
}

std::expected<void, Failure> write_file_at(HostFileService& host_files, const Host& host, const std::string& root,
                                           const std::string& abs, std::string_view bytes) {
  auto t = TRY(target_in(host_files, host, root, abs));
  if (host) {
    auto st = TRY(host_stat(host_files, host, abs));
    Json req = {{"op", "write"}, {"path", abs}, {"mkdirs", true}};
    // A file that is already there is named as the model for its own mode; a new file is sent
    // without one.
    if (st.file) req["mode_from"] = abs;
    TRY(hostfs_call(host_files, *host, req, bytes, false));
    // The copy read before is no longer the file: the next read asks the host.
    forget_cached_file(host_files, *host, abs);
    return {};
  }
  struct stat st{};
  // A link at the file's name is no regular file to lstat, so its mode is not taken over and the
  // new-file mode is asked for.
  const bool had = ::lstat(abs.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const mode_t mode = had ? (st.st_mode & 07777) : 0666;
  // Missing folders above the file are made as mkdir -p makes them.
  auto o = write_file_nofollow(t.root, t.folders, t.name, bytes, mode, true, {}, 0777);
  if (o.code != NofollowCode::done) return std::unexpected(nofollow_failure(o, t));
  // A replaced file keeps its permission bits whatever the file mode mask.
  if (had) ::chmod(abs.c_str(), mode);
  return {};
}

std::expected<void, Failure> remove_file_at(HostFileService& host_files, const Host& host, const std::string& root,
                                            const std::string& abs) {
  auto t = TRY(target_in(host_files, host, root, abs));
  if (host) return remove_path_at(host_files, host, abs);
  auto o = remove_file_nofollow(t.root, t.folders, t.name);
  if (o.code == NofollowCode::done) return {};
  // The walk reached the name but found something other than a plain file there, which is a
  // different answer from a folder level that stopped the walk.
  if (o.code == NofollowCode::not_a_file) return std::unexpected(std::string(kLinkOrSubmodule));
  return std::unexpected(nofollow_failure(o, t));
}

// The whole blob; absent when the tree holds no such path. A git answer cut
// at a cap comes back as a failure, never as the file's first bytes.
std::expected<std::optional<std::string>, std::string> whole_blob(HostFileService& host_files, const Host& host,
                                                                  const std::string& root, const std::string& tree,
                                                                  const std::string& path) {
  auto e = TRY(tree_entry(host_files, host, root, tree, path));
  if (!e) return std::optional<std::string>{};
  // The blob is read by the id from the tree entry, so the path needs no quoting or revision
  // syntax. `cat-file blob` fails when the id names another type of object.
  auto bytes = TRY(run_git(host_files, host, root, {"cat-file", "blob", e->id}));
  return std::optional<std::string>(std::move(bytes));
}

std::expected<std::optional<std::string>, Failure> read_undo_copy(const fs::path& dir, const std::string& token,
                                                                  const char* ext, bool flag) {
  // The flag tells whether the file existed when the record was made. Without it none is the true
  // answer and the disk is not asked; with it a missing copy is a failure, because reading it as
  // none would make an undo remove a file it should restore.
  if (!flag) return std::optional<std::string>{};
  auto bytes = read_file_bounded(dir / (token + "." + ext), SIZE_MAX);
  if (!bytes || !*bytes) return std::unexpected(Failure(ErrorCode::nothing_to_do, std::string(kNothingToUndo)));
  return std::optional<std::string>(std::move(**bytes));
}

// Saves both sides before the worktree is touched, so a failed save leaves the file as it was.
// `.prev` holds the content the reject replaces and `.now` the content it leaves behind. For a
// file the turn created, `start` is none: only `.prev` is written, the record says prev true and
// now false, and the file is removed.
std::expected<std::string, Failure> save_undo_and_restore(HostFileService& host_files, const Host& host,
                                                          const std::string& root, const std::string& abs,
                                                          const std::optional<std::string>& now,
                                                          const std::optional<std::string>& start) {
  auto dir = TRY(review_undo_dir());
  const std::string token = new_random_token();
  if (now) TRY(write_owner_only_file(dir / (token + ".prev"), *now));
  if (start) TRY(write_owner_only_file(dir / (token + ".now"), *start));
  const UndoRecord rec{text::utf8_lossy(abs), host, now.has_value(), start.has_value(), now_ms(), root};
  // The record comes after its copies because an undo looks for the `.json` first: once that is
  // there, the copies it speaks of have been written in full.
  TRY(write_owner_only_file(dir / (token + ".json"), json::dump(write_record(rec))));
  // fetch_add gives the count before this record, so pruning runs at the 1st, 26th and 51st record
  // of a run, and so on.
  if (g_undo_written.fetch_add(1) % 25 == 0) prune_undo_records(dir);
  if (start) {
    TRY(write_file_at(host_files, host, root, abs, *start));
  } else {
    // The file can vanish between the caller's read and this point; then the wanted state is
    // already reached and nothing is removed.
    const bool exists = host ? TRY(host_stat(host_files, host, abs)).exists : stat_path(host_files, host, abs).exists;
    if (exists) TRY(remove_file_at(host_files, host, root, abs));
  }
  return token;
}

}  // namespace

// At zero the next record written prunes the undo folder again.
void reset_undo_counter_for_tests() { g_undo_written = 0; }

std::expected<void, Failure> write_owner_only_file(const fs::path& path, std::string_view bytes) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a link, instead of truncating
  // the link's target.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_failure(errno, std::strerror(errno)));
  UniqueFd file(fd);
  size_t done = 0;
  // One write may take only part of the bytes, so the loop goes on from `done`. A call interrupted
  // by a signal is repeated; empty input skips the loop and leaves an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_failure(errno, std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// A running command blocks every path of its worktree, since the paths it changed are known only
// when it ends. An open turn blocks only the paths it has touched so far. The session whose turn
// is being rejected counts like the others. The command table's lock is let go before the stored
// indexes are read.
std::expected<std::optional<std::string>, Failure> busy_agent_refusal(const Host& host, const std::string& root,
                                                                      const std::string& rel) {
  {
    auto& table = running_commands();
    std::lock_guard lock(table.mu);
    for (const auto& [key, c] : table.entries)
      if (same_worktree(c.place, worktree_key(host, root))) return std::optional<std::string>(kCommandRunning);
  }
  auto indexes = TRY(stored_indexes());
  for (const auto& index : indexes) {
    if (!index_matches_place(index, host, root) || index.turns.empty()) continue;
    const auto& last = index.turns.back();
    // Just the last turn of each session is looked at; the test for empty turns above is what
    // makes `back()` valid.
    if (!last.end && std::find(last.touched.begin(), last.touched.end(), rel) != last.touched.end())
      return std::optional<std::string>(kFileInOpenTurn);
  }
  return std::optional<std::string>{};
}

std::expected<std::string, Failure> reject_turn_file(HostFileService& host_files, const std::string& id, uint32_t n,
                                                     const std::string& path, bool force) {
  auto found = TRY(find_review_turn(id, n));
  const Host& host = found.host;
  const std::string& root = found.index.root;
  const TurnRecord& turn = found.turn;
  auto abs_path = TRY(resolve_in_worktree(root, path));
  const std::string abs = abs_path.string();
  // This must come before the mode checks below, which read the tree in `turn.end`.
  if (!turn.end) return std::unexpected(std::string(kTurnRunning));
  // The path is compared as the caller spelled it, not in the cleaned form that `abs` is built
  // from.
  if (std::find(turn.touched.begin(), turn.touched.end(), path) == turn.touched.end())
    return std::unexpected(std::string(kChangedOutside));
  // Git keeps a link's target as blob text, so restoring such a blob would put a plain file
  // holding that text where the link belongs. The file must therefore be an ordinary one at the
  // start, at the end and now.
  if (is_special_mode(tree_entry_mode(host_files, host, root, turn.start, path)) ||
      is_special_mode(tree_entry_mode(host_files, host, root, *turn.end, path)) || is_link_at(host_files, host, abs))
    return std::unexpected(std::string(kLinkOrSubmodule));

  // Held until the file is restored, so the busy check, the comparison and the write form one step
  // for everybody who takes this lock, undo_rejected_change included.
  std::lock_guard store(review_store_lock());
  auto busy = TRY(busy_agent_refusal(host, root, path));
  if (busy) return std::unexpected(*busy);
  auto start = TRY(whole_blob(host_files, host, root, turn.start, path));
  auto end = TRY(whole_blob(host_files, host, root, *turn.end, path));
  // A path absent from the end tree may have been deleted by the turn or left out for its size.
  // Without this test the second case would be taken for a deletion.
  if (!end && is_too_large(host_files, host, root, path)) return std::unexpected(std::string(kTooLargeToTrack));
  auto now = TRY(read_whole_file(host_files, host, abs));

  // Take start "A" and end "B". A file now holding "B" is restored to "A"; one holding "A" is
  // already as before, even with `force`; one holding "C", or gone, needs `force`. If the turn
  // deleted the file, end is none, and a file still missing is written back without `force`.
  if (!now) {
    if (!start) return std::unexpected(std::string(kAlreadyAsBefore));
    if (end && !force) return std::unexpected(Failure(ErrorCode::changed, std::string(kChangedSince)));
  } else {
    if (start && *start == *now) return std::unexpected(std::string(kAlreadyAsBefore));
    // With no end content a file that exists now was made after the turn, so it counts as changed.
    if (!force && !(end && *end == *now))
      return std::unexpected(Failure(ErrorCode::changed, std::string(kChangedSince)));
  }
  return save_undo_and_restore(host_files, host, root, abs, now, start);
}

std::expected<std::string, Failure> undo_rejected_change(HostFileService& host_files, const std::string& token) {
  // The token becomes part of file names, and allowing hex digits alone keeps "/" and "." out of
  // them.
  for (char c : token)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::unexpected(std::string(kBadUndoToken));
  std::lock_guard store(review_store_lock());
  auto dir = TRY(review_undo_dir());
  auto text = read_file_bounded(dir / (token + ".json"), SIZE_MAX);
  if (!text || !*text) return std::unexpected(Failure(ErrorCode::nothing_to_do, std::string(kNothingToUndo)));
  auto rec = TRY(read_record_text<UndoRecord>(**text));
  auto host = TRY(normalize_host_arg(rec.host));
  const std::string& abs = rec.abs;
  // Records of earlier builds name no root: the file's own folder stands in.
  const std::string root = rec.root ? *rec.root : fs::path(abs).parent_path().string();

  auto now = TRY(read_whole_file(host_files, host, abs));
  auto left = TRY(read_undo_copy(dir, token, "now", rec.now));
  // Both sides absent is a match too: the reject removed the file and it is still gone. Any other
  // difference means a later change, which the undo must not overwrite.
  const bool same = (!now && !left) || (now && left && *now == *left);
  if (!same) return std::unexpected(std::string(kChangedAfterReject));
  // Read before anything is changed, so a lost copy ends the undo with the file untouched.
  auto prev = TRY(read_undo_copy(dir, token, "prev", rec.prev));
  // A saved copy is written back. Without one, a file that is there now was brought back by the
  // reject and is removed again.
  if (prev) {
    TRY(write_file_at(host_files, host, root, abs, *prev));
  } else if (now) {
    // A removal that fails is the answer; the record stays for another try.
    TRY(remove_file_at(host_files, host, root, abs));
  }
  std::error_code ec;
  // Reached only when the worktree step succeeded. The `.json` goes first, so a stop in between
  // leaves no record pointing at missing copies, and a second undo with this token finds nothing
  // to undo. Errors of these removals are ignored.
  for (const char* ext : {".json", ".prev", ".now"}) fs::remove(dir / (token + ext), ec);
  return abs;
}

}  // namespace ondrel::review

/*
 * Makes a folder match a target tree, or tries to put it back as it was. The run goes from the
 * diff of the two trees through staging, moving aside and placing, and files in the scratch folder
 * are named by the change's index. Steps that alter the folder are journalled once they have
 * succeeded, and a failure plays that journal backwards. Tidying of emptied folders is not
 * journalled, so it comes after the last step that can fail. When something cannot be put back,
 * the scratch folder is kept, since it holds the earlier copies.
 */
#include "features/rewind/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <variant>

#include "base/failure.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "features/rewind/preview.hpp"
#include "features/rewind/snapshot.hpp"

namespace ondrel::rewind {

namespace fs = std::filesystem;

namespace {

// Splits on every slash and gives at least one part: "a/b" gives "a" and "b", and an empty path
// gives one empty part. So the last part can be taken without a check.
std::vector<std::string> parts_of(const std::string& rel) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t at = rel.find('/', start);
    if (at == std::string::npos) at = rel.size();
    parts.push_back(rel.substr(start, at - start));
    start = at + 1;
  }
  return parts;
}

std::string join_parts(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// Only ever a base for the *at calls, so search permission is enough: a
// folder that cannot be listed can still be walked through.
UniqueFd open_dir_at(int dir, const std::string& name) {
  return UniqueFd(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

struct MovedAside {
  std::string rel;
  std::string copy;
};
// `index` points into the run's changes, where the roll-back finds the mode and blob the placed
// file should have.
struct Placed {
  std::string rel;
  size_t index;
};
struct MadeFolder {
  std::string rel;
};
// The mode is kept because mkdirat's own mode is cut by the umask, so it has to be set again on
// the way back.
struct RemovedFolder {
  std::string rel;
  std::optional<mode_t> mode;
};
using Step = std::variant<MovedAside, Placed, MadeFolder, RemovedFolder>;

// The folder that holds the path's last part, opened from the session
// folder one part at a time without following a link. With `made`, missing
// folders are created and journalled. The error names the folder and the
// system's text.
struct Parent {
  UniqueFd fd;
  std::string name;
};
struct WalkError {
  int err = 0;
  std::string text;
};
std::expected<Parent, WalkError> open_parent(int root, const fs::path& folder, const std::string& rel,
                                             std::vector<Step>* made) {
  auto parts = parts_of(rel);
  // A duplicate, so that the walk can let go of each handle as it moves on while the caller's root
  // stays open.
  UniqueFd at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  auto fail = [&](const fs::path& where) {
    const int err = errno;
    return std::unexpected(WalkError{err, where.string() + ": " + os_error_text(err)});
  };
  if (!at) return fail(folder);
  // Stops before the last part, which is named but not opened: for "a/b/c" the handle ends at
  // "a/b" and the name is "c".
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next = open_dir_at(at.get(), parts[i]);
    if (!next && errno == ENOENT && made) {
      if (::mkdirat(at.get(), parts[i].c_str(), 0777) != 0) return fail(folder / join_parts(parts, i + 1));
      // Journalled before it is opened, so the folder is undone even when opening it fails.
      made->push_back(MadeFolder{join_parts(parts, i + 1)});
      next = open_dir_at(at.get(), parts[i]);
    }
    // Something that is not a folder stands here: the first path that
    // cannot be reached is the one below it. A folder that cannot be
    // reached for another reason is named itself.
    if (!next && errno == ENOTDIR && made) return fail(folder / join_parts(parts, i + 2));
    if (!next) return fail(folder / join_parts(parts, i + 1));
    at = std::move(next);
  }
  return Parent{std::move(at), parts.back()};
}

// Copies a regular file's bytes and mode. With `exclusive` an existing target is an error, without
// it the target is emptied and overwritten. A failure once the target is open removes it, so no
// half-written file is left under that name.
std::expected<void, int> copy_bytes_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                                       mode_t mode, bool exclusive, bool flush) {
  UniqueFd in(::openat(from_dir, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return std::unexpected(errno);
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  UniqueFd out(::openat(to_dir, to.c_str(), flags, 0666));
  if (!out) return std::unexpected(errno);
  auto fail = [&](int err) -> std::expected<void, int> {
    out.reset();
    ::unlinkat(to_dir, to.c_str(), 0);
    return std::unexpected(err);
  };
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(errno);
      done += w;
    }
  }
  // The caller that asks for the flush deletes the source afterwards, so the bytes must be on disk
  // first.
  if (flush && ::fsync(out.get()) != 0) return fail(errno);
  if (::fchmod(out.get(), mode & 07777) != 0) return fail(errno);
  return {};
}

std::expected<void, int> relink_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  std::string target(4096, '\0');
  ssize_t n = ::readlinkat(from_dir, from.c_str(), target.data(), target.size());
  if (n < 0) return std::unexpected(errno);
  target.resize(static_cast<size_t>(n));
  if (::symlinkat(target.c_str(), to_dir, to.c_str()) != 0) return std::unexpected(errno);
  return {};
}

// Rename; across file systems a link is made again or the file copied,
// then the original removed (the copy goes again when that fails).
std::expected<void, int> move_path_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  // renameat replaces a file already at `to`, so callers either check that the path is free or use
  // a scratch name.
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0) return {};
  struct stat st{};
  if (::fstatat(from_dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  std::expected<void, int> copied;
  if (S_ISLNK(st.st_mode)) copied = relink_at(from_dir, from, to_dir, to);
  else if (S_ISREG(st.st_mode)) copied = copy_bytes_at(from_dir, from, to_dir, to, st.st_mode, false, false);
  else return std::unexpected(EINVAL);
  if (!copied) return copied;
  if (::unlinkat(from_dir, from.c_str(), 0) != 0) {
    int err = errno;
    ::unlinkat(to_dir, to.c_str(), 0);
    return std::unexpected(err);
  }
  return {};
}

// Puts a file back without ever replacing what stands at `to` now.
std::expected<void, int> move_back_no_clobber_at(int from_dir, const std::string& from, int to_dir,
                                                 const std::string& to) {
  struct stat st{};
  if (::fstatat(from_dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  // linkat and symlinkat both fail with EEXIST where a rename would replace, and the copy opens
  // its target exclusively, so each of the three ways refuses a path that is taken.
  if (S_ISLNK(st.st_mode)) {
    if (auto made = relink_at(from_dir, from, to_dir, to); !made) return made;
  } else if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) {
    if (errno == EEXIST) return std::unexpected(EEXIST);
    if (auto copied = copy_bytes_at(from_dir, from, to_dir, to, st.st_mode, true, true); !copied) return copied;
  }
  ::unlinkat(from_dir, from.c_str(), 0);
  return {};
}

std::string with_nothing_changed(const std::string& reason) {
  if (reason.ends_with("Nothing was changed.")) return reason;
  return reason + " Nothing was changed.";
}

// Compares part by part without empty parts, so "a/b/" equals "a/b", which the path type's own
// comparison tells apart.
bool same_path(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& e : p)
      if (!e.empty()) out.push_back(e.string());
    return out;
  };
  return parts(a) == parts(b);
}

// One restore's working state. The references and the two descriptors are borrowed from
// restore_worktree, whose locals must outlive it; `root` and `scratch` are closed there.
struct Run {
  const OpLimit& limit;
  const fs::path& folder;
  const std::vector<TreeChange>& changes;
  int root;
  int scratch;
  fs::path scratch_path;
  std::vector<Step> journal;

  // For change 3 the names are "new-3" for the staged file, "old-3" for the one moved aside and
  // "placed-3" for one taken out again in the roll-back.
  std::string slot(const char* kind, size_t i) const { return std::string(kind) + std::to_string(i); }

  // One "cat-file blob" per file, so a cancel or the deadline is seen
  // before each fetch and only one staged file is open at a time.
  std::optional<std::string> stage_all() {
    for (size_t i = 0; i < changes.size(); ++i) {
      const TreeChange& c = changes[i];
      // An all-zero mode marks a side with no file: this change is a deletion, so there is nothing
      // to stage.
      if (c.dst_mode == "000000") continue;
      const std::string name = slot("new-", i);
      const std::vector<std::string> args = {"cat-file", "blob", c.dst_id};
      if (c.dst_mode == "120000") {
        // For a link the blob is the target's text, taken untrimmed because spaces or line ends
        // can belong to it.
        auto target = rewind_git(limit, folder, args);
        if (!target) return target.error();
        if (::symlinkat(text::utf8_lossy(*target).c_str(), scratch, name.c_str()) != 0) return os_error_text(errno);
        continue;
      }
      if (auto stop = op_stop_reason(limit)) return stop;
      const mode_t mode = c.dst_mode == "100755" ? 0755 : 0644;
      UniqueFd out(::openat(scratch, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (!out) return os_error_text(errno);
      if (::fchmod(out.get(), mode) != 0) return os_error_text(errno);
      if (auto written = rewind_git_to_fd(limit, folder, args, out.get()); !written) return written.error();
    }
    return std::nullopt;
  }

  // Moves the current file aside and checks right away that it is still
  // what the snapshot holds.
  std::optional<std::string> move_aside(size_t i) {
    const TreeChange& c = changes[i];
    const std::string changed = c.path + " changed while going back.";
    auto parent = open_parent(root, folder, c.path, nullptr);
    if (!parent) return changed;
    struct stat st{};
    if (::fstatat(parent->fd.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return changed;
    // A folder here is left where it is; if a file is to go at this path, `place` removes the
    // folder when it is empty.
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    const std::string copy = slot("old-", i);
    if (auto moved = move_path_at(parent->fd.get(), parent->name, scratch, copy); !moved)
      return c.full_path.string() + ": " + os_error_text(moved.error());
    // Journalled before the check, so a file that turns out to differ is still moved back.
    journal.push_back(MovedAside{c.path, copy});
    auto same = file_matches_blob(limit, folder, c.path, c.src_mode, c.src_id, scratch_path / copy);
    if (!same) return same.error();
    if (!*same) return changed;
    return std::nullopt;
  }

  // Moves staged file `i` to its path. The path must be free by now, since `move_aside` has taken
  // the old file: a file found here was made meanwhile and must not be overwritten by the rename.
  // An empty folder gives way, as when "a/b" is deleted and "a" becomes a file.
  std::optional<std::string> place(size_t i) {
    const TreeChange& c = changes[i];
    auto parent = open_parent(root, folder, c.path, &journal);
    if (!parent) return parent.error().text;
    struct stat st{};
    if (::fstatat(parent->fd.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISDIR(st.st_mode)) return c.path + " changed while going back.";
      if (::unlinkat(parent->fd.get(), parent->name.c_str(), AT_REMOVEDIR) != 0)
        return c.path + " is a folder with other files in it now.";
      journal.push_back(RemovedFolder{c.path, st.st_mode & 07777});
    }
    const std::string staged = slot("new-", i);
    if (auto moved = move_path_at(scratch, staged, parent->fd.get(), parent->name); !moved)
      return c.full_path.string() + ": " + os_error_text(moved.error());
    journal.push_back(Placed{c.path, i});
    return std::nullopt;
  }

  // Removes folders that a deletion left empty, deepest first: for "a/b/c" it tries "a/b", then
  // "a", and stops at the first that cannot be removed. A path with a single part tries nothing,
  // so the session folder itself is never a candidate.
  void tidy(const TreeChange& c) {
    auto parts = parts_of(c.path);
    for (size_t depth = parts.size() - 1; depth >= 1; --depth) {
      auto parent = open_parent(root, folder, join_parts(parts, depth), nullptr);
      if (!parent || ::unlinkat(parent->fd.get(), parent->name.c_str(), AT_REMOVEDIR) != 0) break;
    }
  }

  // Undoes the journal newest first; answers the paths it could not.
  std::vector<fs::path> put_back(const OpLimit& check) {
    std::vector<fs::path> failed;
    // One path can fail twice, as Placed and again as MovedAside; it is reported once.
    auto add = [&](const std::string& rel) {
      fs::path full = folder / rel;
      for (const auto& f : failed)
        if (same_path(f, full)) return;
      failed.push_back(full);
    };
    // A replaced file has MovedAside before Placed, so going backwards takes the new file away
    // first and frees the path for the old one. In the same way, files placed in a made folder
    // leave it before the folder's own entry is reached.
    for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
      if (auto* m = std::get_if<MovedAside>(&*it)) {
        auto parent = open_parent(root, folder, m->rel, nullptr);
        if (!parent || !move_back_no_clobber_at(scratch, m->copy, parent->fd.get(), parent->name)) add(m->rel);
      } else if (auto* p = std::get_if<Placed>(&*it)) {
        const TreeChange& c = changes[p->index];
        const std::string aside = slot("placed-", p->index);
        auto parent = open_parent(root, folder, p->rel, nullptr);
        // Taken out first and compared in the scratch folder, so the copy that was checked is the
        // one deleted.
        if (!parent || !move_path_at(parent->fd.get(), parent->name, scratch, aside)) {
          add(p->rel);
          continue;
        }
        auto same = file_matches_blob(check, folder, c.path, c.dst_mode, c.dst_id, scratch_path / aside);
        // A comparison that fails counts as changed: the file is kept rather than deleted.
        if (same && *same) {
          if (::unlinkat(scratch, aside.c_str(), 0) != 0) add(p->rel);
        } else {
          // Changed after it was placed: it stays as it is now.
          (void)move_back_no_clobber_at(scratch, aside, parent->fd.get(), parent->name);
          add(p->rel);
        }
      } else if (auto* f = std::get_if<MadeFolder>(&*it)) {
        auto parent = open_parent(root, folder, f->rel, nullptr);
        if (!parent || ::unlinkat(parent->fd.get(), parent->name.c_str(), AT_REMOVEDIR) != 0) add(f->rel);
      } else if (auto* r = std::get_if<RemovedFolder>(&*it)) {
        auto parent = open_parent(root, folder, r->rel, nullptr);
        if (!parent || ::mkdirat(parent->fd.get(), parent->name.c_str(), 0777) != 0) {
          add(r->rel);
          continue;
        }
        if (r->mode && ::fchmodat(parent->fd.get(), parent->name.c_str(), *r->mode, 0) != 0) add(r->rel);
      }
    }
    return failed;
  }
};

void remove_scratch(const fs::path& scratch) {
  std::error_code ec;
  fs::remove_all(scratch, ec);
}

}  // namespace

std::string short_path_list(const fs::path& folder, const std::vector<fs::path>& paths) {
  std::string out;
  for (size_t i = 0; i < paths.size() && i < 3; ++i) {
    fs::path shown = paths[i];
    auto rel = paths[i].lexically_relative(folder);
    if (!rel.empty() && *rel.begin() != "..") shown = rel;
    out += (i ? ", " : "") + shown.string();
  }
  if (paths.size() > 3) out += ", " + std::to_string(paths.size() - 3) + " more";
  return out;
}

// `file` may lie elsewhere under another name, such as "old-3" in the scratch folder; `path` tells
// git which attributes and filters apply to the hash. A link is compared by its target text, since
// hash-object would follow it. False means different, an error means it could not be told.
std::expected<bool, std::string> file_matches_blob(const OpLimit& limit, const fs::path& folder,
                                                   const std::string& path, const std::string& mode,
                                                   const std::string& blob_id, const fs::path& file) {
  if (mode == "120000") {
    std::error_code ec;
    auto target = fs::read_symlink(file, ec);
    if (ec) return false;
    auto blob = TRY(rewind_git(limit, folder, {"cat-file", "blob", blob_id}));
    return blob == target.native();
  }
  auto hashed = TRY(rewind_git_text(limit, folder, {"hash-object", "--path=" + path, "--", file.string()}));
  return hashed == blob_id;
}

std::expected<RestoreOutcome, RestoreFailure> restore_worktree(const OpLimit& limit, const fs::path& folder,
                                                               const std::string& now_tree,
                                                               const std::string& target_tree) {
  auto diff = diff_trees(limit, folder, now_tree, target_tree);
  if (!diff) return std::unexpected(RestoreFailure{false, diff.error()});
  RestoreOutcome outcome;
  for (const auto& c : diff->changes) outcome.files.push_back(FileOut{c.path, std::string(1, c.status)});
  outcome.left = diff->left;
  if (diff->changes.empty()) return outcome;

  auto git_dir = rewind_git_text(limit, folder, {"rev-parse", "--absolute-git-dir"});
  if (!git_dir) return std::unexpected(RestoreFailure{false, git_dir.error()});
  // Inside the git folder, where `git add` does not pick it up, and usually on the same file
  // system as the worktree, so that plain renames work.
  const fs::path scratch_path = fs::path(*git_dir) / ("ondrel-rewind-" + new_random_token());
  std::error_code ec;
  fs::create_directories(scratch_path.parent_path(), ec);
  if (ec) return std::unexpected(RestoreFailure{false, os_error_text(ec.value())});
  // mkdir fails on an existing name, so the run starts with an empty folder of its own, closed to
  // other users.
  if (::mkdir(scratch_path.c_str(), 0700) != 0) return std::unexpected(RestoreFailure{false, os_error_text(errno)});
  UniqueFd scratch(::open(scratch_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  UniqueFd root(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!scratch || !root) {
    const int err = errno;
    remove_scratch(scratch_path);
    return std::unexpected(RestoreFailure{false, os_error_text(err)});
  }

  Run run{limit, folder, diff->changes, root.get(), scratch.get(), scratch_path, {}};
  const auto& changes = diff->changes;
  // Up to the end of staging the session's files have not been touched, so a failure only needs
  // the scratch folder removed.
  auto staging_failed = [&](const std::string& why) {
    remove_scratch(scratch_path);
    return std::unexpected(RestoreFailure{false, with_nothing_changed(why)});
  };
  if (auto failed = run.stage_all()) return staging_failed(*failed);
  if (auto stop = op_stop_reason(limit)) return staging_failed(*stop);

  std::optional<std::string> reason;
  // All old files leave before any new one arrives, because a path can change its kind: when file
  // "a" becomes a folder with "b" in it, "a" has to be gone before "a/b" can be placed.
  for (size_t i = 0; i < changes.size() && !reason; ++i) {
    if ((reason = op_stop_reason(limit))) break;
    // An added path has no old file; `place` checks that nothing stands there.
    if (changes[i].status == 'A') continue;
    reason = run.move_aside(i);
  }
  for (size_t i = 0; i < changes.size() && !reason; ++i) {
    if ((reason = op_stop_reason(limit))) break;
    if (changes[i].dst_mode == "000000") continue;
    reason = run.place(i);
  }
  // Tidied only once all is placed: put_back opens parents without creating them, so a folder
  // removed earlier would keep its files from returning.
  if (!reason) {
    for (const auto& c : changes)
      if (c.dst_mode == "000000") run.tidy(c);
    remove_scratch(scratch_path);
    return outcome;
  }

  // The roll-back cannot be cancelled; its checks have a time of their own.
  const auto check = OpLimit::fresh(std::chrono::seconds(15));
  auto failed = run.put_back(check);
  if (failed.empty()) {
    remove_scratch(scratch_path);
    return std::unexpected(RestoreFailure{false, with_nothing_changed(*reason)});
  }
  std::string message = *reason + " " + std::to_string(failed.size()) + " file(s) could not be put back (" +
                        short_path_list(folder, failed) +
                        "); each one is left as it is now, and the copies from before are in " + scratch_path.string() +
                        ".";
  return std::unexpected(RestoreFailure{true, std::move(message)});
}

}  // namespace ondrel::rewind

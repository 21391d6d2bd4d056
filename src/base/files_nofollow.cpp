/*
 * Creates, replaces and removes files and folders so that a link or a half-written file does not
 * get in the way. write_file_nofollow walks from a root one folder at a time, each opened relative
 * to the last, and hands the final folder to write_file_at, which fills a temporary file and lets
 * place_temp_file give it its name; remove_file_nofollow takes the same walk without making
 * folders. The other functions work by path: private folders, lock files and a writer that renames
 * a temporary file over its target. Errors start as errno values and are wrapped in the type each
 * caller expects.
 */
#include <blake3.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/log.hpp"

namespace ondrel {

namespace {

// O_NOFOLLOW guards just the last name of a path, so the walks open one component per call.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Opens one component below `dir` without following a link; -1 and errno.
int open_component(int dir, const std::string& name) {
  // c_str() ends at the first NUL, so "a\0b" would open "a" instead.
  if (has_nul(name)) {
    errno = EINVAL;
    return -1;
  }
  return ::openat(dir, name.c_str(), kDirFlags);
}

// Fails with EEXIST if `to` is there, in one step with the rename. Where the headers lack the
// call, ENOSYS sends place_temp_file on to its hard link.
int rename_noreplace(int dir, const char* from, const char* to) {
#ifdef SYS_renameat2
  return static_cast<int>(::syscall(SYS_renameat2, dir, from, dir, to, RENAME_NOREPLACE));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Returns 0 or an errno value, not -1. A write may take fewer bytes than asked: if 4 of 10 are
// taken, the next call starts at byte 4 with 6 left.
int write_whole(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<size_t>(n);
  }
  return 0;
}

// Atomic, so threads calling at once get different counts even at the same clock reading.
std::atomic<uint64_t> g_temp_counter{0};

}  // namespace

// Hashes time, process id, count and a per-call value to 8 bytes: "a.txt" becomes ".a.txt.", 16
// hex digits and ".tmp". A clash is unlikely but not ruled out, so write_file_at still creates the
// file with O_EXCL and retries.
std::string nofollow_temp_name(std::string_view target) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  unsigned __int128 ns = static_cast<unsigned __int128>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  uint32_t pid = static_cast<uint32_t>(::getpid());
  uint64_t count = g_temp_counter.fetch_add(1);
  // Differs between concurrent calls: the calling thread and a stack address.
  uint64_t per_call = std::hash<std::thread::id>{}(std::this_thread::get_id()) ^ reinterpret_cast<uintptr_t>(&h);
  blake3_hasher_update(&h, &ns, sizeof ns);
  blake3_hasher_update(&h, &pid, sizeof pid);
  blake3_hasher_update(&h, &count, sizeof count);
  blake3_hasher_update(&h, &per_call, sizeof per_call);
  uint8_t digest[8];
  blake3_hasher_finalize(&h, digest, sizeof digest);
  char hex[17];
  // Each call writes two digits and a NUL, which the next call overwrites; the last NUL lands in
  // hex[16].
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return "." + std::string(target) + "." + std::string(hex, 16) + ".tmp";
}

// Leans towards "present": a link (ELOOP), an unreadable file (EACCES) and every other error
// except ENOENT count as an entry. O_NONBLOCK keeps a pipe of that name from blocking the open.
bool entry_exists_nofollow(int dir_fd, std::string_view name) {
  if (has_nul(name)) return true;
  std::string n(name);
  int fd = ::openat(dir_fd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  return errno != ENOENT;
}

// Returns 0 or an errno value. Without `replace`, a target that appeared since the caller looked
// gives EEXIST and is left untouched, by either route.
int place_temp_file(int dir_fd, const std::string& temp, const std::string& target, bool replace,
                    bool no_replace_rename) {
  if (replace) return ::renameat(dir_fd, temp.c_str(), dir_fd, target.c_str()) == 0 ? 0 : errno;
  if (no_replace_rename) {
    if (rename_noreplace(dir_fd, temp.c_str(), target.c_str()) == 0) return 0;
    // These three say that the kernel or filesystem lacks this rename; any other error, EEXIST
    // included, is the answer.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  }
  // linkat does not replace an existing name. The file then has two names, and a failure to drop
  // the temporary one is ignored because the target is already in place.
  if (::linkat(dir_fd, temp.c_str(), dir_fd, target.c_str(), 0) != 0) return errno;
  ::unlinkat(dir_fd, temp.c_str(), 0);
  return 0;
}

// Missing folders are made with folder_mode, narrowed by the umask, and stay even if a later step
// fails.
NofollowOutcome write_file_nofollow(const std::filesystem::path& root, const std::vector<std::string>& components,
                                    const std::string& target, std::string_view data, mode_t mode, bool replace,
                                    const LevelCheck& check, mode_t folder_mode) {
  // The root itself may be a link; only the components below it are held to O_NOFOLLOW.
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return NofollowOutcome::fail(errno);
  for (size_t k = 0; k < components.size(); ++k) {
    // The level is the number of components already entered: for {"a", "b"}, 0 is the root, 1 is
    // "a", and the call after the loop is 2, "b". An outcome returned here ends the write.
    if (check)
      if (auto stop = check(k, dir.get())) return *stop;
    int fd = open_component(dir.get(), components[k]);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST means the entry was made in between, so it is opened and, if a link, still refused.
      // After any other failure errno is still mkdirat's for the lines below.
      if (::mkdirat(dir.get(), components[k].c_str(), folder_mode) != 0 && errno != EEXIST) fd = -1;
      else fd = open_component(dir.get(), components[k]);
    }
    if (fd < 0) {
      int err = errno;
      // A link or a plain file in a folder's place gives one of these; `k` lets
      // describe_nofollow_refusal name it.
      if (err == ENOTDIR || err == ELOOP) return NofollowOutcome::refused(k);
      return NofollowOutcome::fail(err);
    }
    dir.reset(fd);
  }
  if (check)
    if (auto stop = check(components.size(), dir.get())) return *stop;
  return write_file_at(dir.get(), target, data, mode, replace);
}

// The early look avoids writing data that could not be placed, but the deciding check is the one
// in place_temp_file. Data is flushed before it gets the target's name.
NofollowOutcome write_file_at(int dir_fd, const std::string& target, std::string_view data, mode_t mode, bool replace) {
  // A name the system cannot take counts as present when nothing may be
  // replaced; it fails where it would be written.
  if (!replace && entry_exists_nofollow(dir_fd, target)) return NofollowOutcome::of(NofollowCode::exists);
  if (has_nul(target)) return NofollowOutcome::fail(EINVAL);

  std::string temp;
  UniqueFd file;
  // Only a clash of temporary names leads to another try, with a new name each time.
  for (int attempt = 0; attempt < 8 && !file; ++attempt) {
    temp = nofollow_temp_name(target);
    int fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) file.reset(fd);
    else if (errno != EEXIST) return NofollowOutcome::fail(errno);
  }
  // Eight clashes are a failure, not the `exists` outcome, which speaks of the target.
  if (!file) return NofollowOutcome::fail(EEXIST);

  int err = write_whole(file.get(), data);
  if (!err && ::fsync(file.get()) != 0) err = errno;
  // release() gives up ownership, so the descriptor is closed once, here, where a late write error
  // can still be seen. An earlier error takes precedence.
  if (::close(file.release()) != 0 && !err) err = errno;
  if (!err) err = place_temp_file(dir_fd, temp, target, replace);
  if (err) {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    // The target appeared after the first look: the same answer as if it had been seen then.
    if (err == EEXIST) return NofollowOutcome::of(NofollowCode::exists);
    return NofollowOutcome::fail(err);
  }
  return NofollowOutcome::of(NofollowCode::done);
}

// A missing folder, a missing file or content other than `expected` is no failure: the code is
// `done`, and `removed` is set only after a successful unlink.
NofollowOutcome remove_file_nofollow(const std::filesystem::path& root, const std::vector<std::string>& components,
                                     const std::string& target, std::optional<std::string_view> expected) {
  NofollowOutcome not_removed{NofollowCode::done};
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return NofollowOutcome::fail(errno);
  for (size_t k = 0; k < components.size(); ++k) {
    int fd = open_component(dir.get(), components[k]);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT) return not_removed;
      if (err == ENOTDIR || err == ELOOP) return NofollowOutcome::refused(k);
      return NofollowOutcome::fail(err);
    }
    dir.reset(fd);
  }
  if (has_nul(target)) return NofollowOutcome::fail(EINVAL);
  // Opened even when no content is compared, because the type is checked on the descriptor; a file
  // that cannot be read therefore fails here and stays.
  UniqueFd file(::openat(dir.get(), target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return not_removed;
    if (errno == ELOOP) return NofollowOutcome::of(NofollowCode::not_a_file);
    return NofollowOutcome::fail(errno);
  }
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return NofollowOutcome::fail(errno);
  if (!S_ISREG(st.st_mode)) return NofollowOutcome::of(NofollowCode::not_a_file);
  if (expected) {
    std::string content;
    // One extra byte reveals a longer file: for "abc" up to 4 bytes are read, so "abcd" differs
    // without reading a large file whole.
    const size_t want = expected->size() + 1;
    char buf[8192];
    while (content.size() < want) {
      ssize_t n = ::read(file.get(), buf, std::min(sizeof buf, want - content.size()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return NofollowOutcome::fail(errno);
      }
      if (n == 0) break;
      content.append(buf, static_cast<size_t>(n));
    }
    if (content != *expected) return not_removed;
  }
  if (::unlinkat(dir.get(), target.c_str(), 0) != 0) {
    if (errno == ENOENT) return not_removed;
    return NofollowOutcome::fail(errno);
  }
  NofollowOutcome removed{NofollowCode::done};
  removed.removed = true;
  return removed;
}

// Errors without words of their own get strerror's text in lower case, to fit inside the sentence
// of describe_nofollow_refusal.
std::string error_kind_text(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return "permission denied";
    case ENOENT: return "entity not found";
    case EEXIST: return "entity already exists";
    case EINVAL: return "invalid input parameter";
    case ENOSPC: return "no storage space";
    case EROFS: return "read-only filesystem or storage medium";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case ELOOP: return "filesystem loop or indirection limit";
    case ENAMETOOLONG: return "invalid filename";
    case EIO: return "input/output error";
    case EDQUOT: return "filesystem quota exceeded";
    case EBUSY: return "resource busy";
    case ETXTBSY: return "executable file busy";
    case EXDEV: return "cross-device link or rename";
    case ENOMEM: return "out of memory";
    case E2BIG: return "argument list too long";
    default: {
      std::string s = std::strerror(err);
      // By way of unsigned char, since tolower is undefined for a negative char other than EOF.
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    }
  }
}

std::string describe_nofollow_refusal(const NofollowOutcome& outcome, const std::vector<std::string>& components,
                                      std::string_view label) {
  std::string l(label);
  switch (outcome.code) {
    case NofollowCode::refused_at: {
      std::string path;
      // The path down to the refused component: index 1 of {"a", "b", "c"} gives "a/b".
      for (size_t i = 0; i <= outcome.index && i < components.size(); ++i) {
        if (i) path += '/';
        path += components[i];
      }
      return path + " is a link or not a folder, so " + l + " is not written there.";
    }
    case NofollowCode::exists: return l + " is already there.";
    case NofollowCode::not_a_file: return "A link or a folder has the name of " + l + ".";
    case NofollowCode::failed: return l + " could not be written (" + error_kind_text(outcome.error) + ").";
    case NofollowCode::done: break;
  }
  return {};
}

// Gives a descriptor of a folder owned by this account with mode 0700, or an errno value. Missing
// parents are made as well, but with the default mode.
std::expected<UniqueFd, int> open_private_folder(const std::filesystem::path& path, bool follow_link) {
  auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(ec.value());
  }
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  UniqueFd dir(::open(path.c_str(), flags));
  if (!dir && errno == ENOENT) {
    // Another process may have made it first; the second open then decides.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
    dir.reset(::open(path.c_str(), flags));
  }
  if (!dir) {
    int err = errno;
    struct stat st{};
    // With O_DIRECTORY the system calls a link "not a folder": told apart
    // here, as a link is refused for another reason.
    if (err == ENOTDIR && !follow_link && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
    return std::unexpected(err);
  }
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(errno);
  // Owner and mode are taken from the descriptor, so they belong to the very folder returned, even
  // if the path changes meanwhile.
  if (st.st_uid != ::geteuid()) return std::unexpected(EPERM);
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) return std::unexpected(errno);
  return dir;
}

namespace {

// An existing folder of this account made 0700, as a folder an earlier
// version left open is; one of another account is refused (EPERM). Through
// the open folder, or by its name when its owner cannot read it; never
// through a link: a link to a folder is taken as it is.
int make_folder_private(const std::filesystem::path& path) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  // A folder of mode 0300 cannot be opened for reading by an ordinary owner, but it can be
  // examined by name and its mode changed.
  if (dir ? ::fstat(dir.get(), &st) != 0 : ::lstat(path.c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return 0;
  if (!dir && !S_ISDIR(st.st_mode)) return ENOTDIR;
  if (st.st_uid != ::geteuid()) return EPERM;
  if ((st.st_mode & 07777) == 0700) return 0;
  if (dir ? ::fchmod(dir.get(), 0700) != 0 : ::fchmodat(AT_FDCWD, path.c_str(), 0700, AT_SYMLINK_NOFOLLOW) != 0)
    return errno;
  return 0;
}

// Follows links: a link to a folder counts, a dangling one does not.
bool is_folder(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Unlike open_private_folder without follow_link, this accepts a link to a folder and leaves the
// mode behind it alone.
std::expected<void, std::error_code> create_private_dir(const std::filesystem::path& path) {
  auto error = [](int err) { return std::unexpected(std::error_code(err, std::generic_category())); };
  if (!is_folder(path)) {
    auto parent = path.parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return std::unexpected(ec);
    }
    if (::mkdir(path.c_str(), 0700) == 0) return {};
    // EEXIST with a folder now there means it was made in between, and it is treated as an
    // existing one. A file or a dangling link keeps the error.
    if (int err = errno; err != EEXIST || !is_folder(path)) return error(err);
  }
  if (int err = make_folder_private(path)) return error(err);
  return {};
}

// Opens or creates the file; taking the lock is left to the caller. There is no O_TRUNC, so
// content already in it stays.
std::expected<UniqueFd, int> open_lock_file(const std::filesystem::path& path) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  for (int attempt = 0;; ++attempt) {
    UniqueFd fd(::open(path.c_str(), flags, 0600));
    // Kept now, as the lstat below may change errno.
    const int err = errno;
    struct stat st{};
    if (fd) {
      if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
      if (S_ISREG(st.st_mode)) {
        // The mode is corrected only on this account's own file; another owner's file that could
        // be opened is returned as it is.
        if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
          return std::unexpected(errno);
        return fd;
      }
      fd.reset();
    } else if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
      return std::unexpected(err);
    }
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    // A link, a pipe, a socket or a device: replaced once; one that is back
    // at once is refused.
    if (attempt > 0) return std::unexpected(EEXIST);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
  }
}

// Level 2 is the folder two components below the root: for {"a", "b", "c"} it is "a/b", looked at
// before "c" is opened or made. `flag` may be null; when set, it tells the caller that this check
// stopped the write.
LevelCheck name_taken_check(std::string name, std::shared_ptr<std::atomic<bool>> flag) {
  return [name = std::move(name), flag = std::move(flag)](size_t level, int dir_fd) -> std::optional<NofollowOutcome> {
    if (level == 2 && entry_exists_nofollow(dir_fd, name)) {
      if (flag) flag->store(true);
      return NofollowOutcome::of(NofollowCode::exists);
    }
    return std::nullopt;
  };
}

std::expected<void, Failure> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                               const AtomicWriteOptions& opts) {
  if (auto written = write_file_atomic_errno(path, data, opts); !written)
    return std::unexpected(system_failure(written.error(), std::strerror(written.error())));
  return {};
}

std::expected<void, int> write_file_atomic_errno(const std::filesystem::path& path, std::string_view data,
                                                 const AtomicWriteOptions& opts) {
  // For "d/a.txt" and the suffix ".tmp" the three forms are "d/.a.txt.tmp", "d/a.tmp" and
  // "d/a.txt.tmp". All lie in the target's folder, which keeps the rename within one folder.
  std::string temp = opts.hidden_temp
                         ? (path.parent_path() / ("." + path.filename().string() + opts.temp_suffix)).string()
                     : opts.replace_extension ? std::filesystem::path(path).replace_extension(opts.temp_suffix).string()
                                              : path.string() + opts.temp_suffix;
  // A folder in the temporary file's place cannot be written: say so,
  // rather than the "exists" the exclusive create below would answer.
  if (::unlink(temp.c_str()) != 0 && errno == EISDIR) return std::unexpected(EISDIR);
  // A leftover of this name was unlinked just above; O_EXCL refuses anything that has taken its
  // place since.
  UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, opts.mode));
  if (!file) return std::unexpected(errno);
  int err = write_whole(file.get(), data);
  // The mode given to open was narrowed by the umask; fchmod sets it in full.
  if (!err && opts.mode_exact && ::fchmod(file.get(), opts.mode) != 0 && !opts.mode_failure_ignored) err = errno;
  // Flushed before the rename, so that after a crash the name does not lead to content that was
  // not stored.
  if (!err && opts.sync_file && ::fsync(file.get()) != 0) err = errno;
  if (::close(file.release()) != 0 && !err) err = errno;
  if (err) {
    if (!opts.temp_kept_when_write_fails) ::unlink(temp.c_str());
    return std::unexpected(err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    err = errno;
    if (!opts.temp_kept_when_rename_fails) ::unlink(temp.c_str());
    return std::unexpected(err);
  }
  // Flushing the folder makes the rename itself last through a crash. The new file is already in
  // place, so an error returned from here does not mean the old one was kept.
  if (opts.sync_folder) {
    auto folder = path.parent_path();
    // A bare "a.txt" has an empty parent, which open would not accept.
    if (folder.empty()) folder = ".";
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0) {
      if (opts.folder_sync_reported) return std::unexpected(errno);
      log_line("files", "could not flush the folder %s after writing %s: %s", folder.c_str(), path.filename().c_str(),
               std::strerror(errno));
    }
  }
  return {};
}

}  // namespace ondrel

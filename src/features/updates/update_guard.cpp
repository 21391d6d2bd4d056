/*
 * Carries a new install through the phases of one JSON record: the old application is copied aside
 * and the record armed, a start of the new version marks it started, and a normal exit marks it
 * quit. Phase changes here read and write the record under guard.lock, which keeps the app and the
 * watcher process apart. A second lock, restore.lock, covers putting the old files back. The copy
 * and swap helpers also serve the watcher's restore.
 */
#include "features/updates/update_guard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/json_store.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

constexpr JsonStoreRules kGuardStore{.max_bytes = 1u << 20, .follow_link = true, .keep_damaged = true};

// Compares whole components: with the base /d/update/kept, /d/update/kept/App passes and
// /d/update/kept2/App does not. Dot-dot is refused first, since /d/update/kept/../x would match
// the base and still lead out of it.
bool inside_without_dotdot(const fs::path& p, const fs::path& base) {
  if (!p.is_absolute()) return false;
  for (const auto& c : p)
    if (c == "..") return false;
  auto pi = p.begin();
  for (const auto& b : base) {
    if (pi == p.end() || *pi != b) return false;
    ++pi;
  }
  return true;
}

}  // namespace

UpdateLock::UpdateLock(const fs::path& data, const char* name, bool wait) {
  auto dir = update_dir(data);
  if (!dir) return;
  auto lock = open_lock_file(*dir / name);
  if (!lock) return;
  fd_ = lock->release();
  int rc;
  while ((rc = ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    // errno is read before close, which may overwrite it. EWOULDBLOCK comes from LOCK_NB meeting
    // another holder; other errors leave the flag false.
    held_elsewhere_ = errno == EWOULDBLOCK;
    ::close(fd_);
    fd_ = -1;
  }
}

UpdateLock::~UpdateLock() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path update_kept_path(const fs::path& data) { return data / "update" / "kept"; }

std::expected<fs::path, Failure> update_dir(const fs::path& data) {
  auto dir = data / "update";
  if (auto made = create_private_dir(dir); !made)
    return std::unexpected(system_failure(made.error().value(), made.error().message()));
  // A link there names the folder the guard and the kept copy live in: that
  // folder is made private too (the system refuses it for a folder of
  // another account).
  UniqueFd opened(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st{};
  // The mask 07777 takes in the set-id and sticky bits too, so a folder at 01700 is set back to
  // 0700.
  if (opened && ::fstat(opened.get(), &st) == 0 && (st.st_mode & 07777) != 0700 && ::fchmod(opened.get(), 0700) != 0) {
    int e = errno;
    return std::unexpected(system_failure(e, std::strerror(e)));
  }
  return dir;
}

// Takes no lock, so a caller that goes on to write has to read again under guard.lock.
std::optional<Guard> read_guard(const fs::path& data) {
  // A record with paths outside their places is damaged like one that does
  // not read.
  auto g = load_json_store(data / "update" / "guard.json", kGuardStore,
                           [&](const StoredJson& s) -> std::expected<Guard, std::string> {
                             // Only an object with the phase as one of its texts is a guard.
                             auto doc = TRY(records::PlacedDocument::parse(s.text));
                             const Json& root = doc->root();
                             if (!root.is_object()) return std::unexpected(std::string("the guard is no JSON object"));
                             if (auto phase = root.find("phase"); phase != root.end() && !phase->is_string())
                               return std::unexpected(std::string("the phase is no text"));
                             auto read = read_record_text<Guard>(s.text);
                             if (!read) return read;
                             if (!inside_without_dotdot(read->kept, update_kept_path(data)))
                               return std::unexpected(std::string("the kept copy is outside its folder"));
                             const fs::path target = read->target;
                             bool plain = target.is_absolute() && target.has_filename();
                             for (const auto& c : target) plain = plain && c != "..";
                             if (!plain) return std::unexpected(std::string("the target is no plain absolute path"));
                             return read;
                           });
  if (!g) return std::nullopt;
  // What the target is now is no fault of the record, which stays.
  const fs::path target = g->target;
  std::error_code ec;
  // An application bundle is itself a folder ending in .app and is accepted. A missing target
  // passes too, which recovery needs, since a swap cut short can leave that name empty.
  if (target.extension() != ".app" && fs::is_directory(target, ec)) return std::nullopt;
  return g;
}

std::expected<void, Failure> write_guard(const fs::path& data, const Guard& g) {
  auto dir = TRY(update_dir(data));
  return write_json_file_atomic(dir / "guard.json", write_record(g));
}

// Judges the path itself without following it, so a link to a folder loses the link and the folder
// behind it stays.
void remove_path(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec) return;
  if (st.type() == fs::file_type::directory) fs::remove_all(p, ec);
  else fs::remove(p, ec);
}

bool path_exists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::expected<void, Failure> copy_app_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  auto st = fs::symlink_status(from, ec);
  if (ec) return std::unexpected(system_failure(ec.value(), ec.message()));
  if (st.type() == fs::file_type::directory) {
    if (::mkdir(to.c_str(), 0777) != 0) return std::unexpected(system_failure(errno, std::strerror(errno)));
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
      if (auto copied = copy_app_tree(it->path(), to / it->path().filename()); !copied) return copied;
    }
    if (ec) return std::unexpected(system_failure(ec.value(), ec.message()));
    // The source's mode goes on after the contents: a folder at 0555 could not be filled once it
    // had that mode.
    fs::permissions(to, st.permissions(), fs::perm_options::replace, ec);
    if (ec) return std::unexpected(system_failure(ec.value(), ec.message()));
    return {};
  }
  if (st.type() == fs::file_type::symlink) {
    auto text = fs::read_symlink(from, ec);
    if (!ec) fs::create_symlink(text, to, ec);
    if (ec) return std::unexpected(system_failure(ec.value(), ec.message()));
    return {};
  }
  // A link at the destination is replaced, never written through.
  if (fs::is_symlink(fs::symlink_status(to, ec))) fs::remove(to, ec);
  // copy_file sets ec anew, so an error left by looking up a destination that does not exist yet
  // is not taken for a failed copy.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(to, st.permissions(), fs::perm_options::replace, ec);
  if (ec) return std::unexpected(system_failure(ec.value(), ec.message()));
  return {};
}

// For /opt/App.AppImage this gives /opt/.App.AppImage.restore and /opt/.App.AppImage.failed. They
// sit beside the target because a rename needs both names on one file system.
std::optional<std::pair<fs::path, fs::path>> swap_copy_paths(const fs::path& target) {
  if (!target.has_filename() || !target.has_parent_path()) return std::nullopt;
  std::string name = text::utf8_lossy(target.filename().native());
  return std::pair{target.parent_path() / ("." + name + ".restore"), target.parent_path() / ("." + name + ".failed")};
}

// Repairs the two-rename way of restore_last_good, which leaves the target missing for a moment.
// The old version's copy is preferred and the version moved aside is the fallback. The side copies
// are removed only once something stands at the target, so after a failed rename they stay for a
// later try.
void recover_interrupted_swap(const fs::path& target) {
  auto names = swap_copy_paths(target);
  if (!names) return;
  const auto& [restore, failed] = *names;
  std::error_code ec;
  if (!path_exists(target)) {
    if (path_exists(restore)) fs::rename(restore, target, ec);
    else if (path_exists(failed)) fs::rename(failed, target, ec);
  }
  if (path_exists(target)) {
    remove_path(restore);
    remove_path(failed);
  }
}

// The phase is tested and changed under one hold of guard.lock, so of two claimants expecting the
// same phase one gets the record. A failed write also gives none, and the caller must then leave
// the files alone.
std::optional<Guard> claim_rollback(const fs::path& data, GuardPhase expected, const std::string& why) {
  UpdateLock lock(data, "guard.lock", true);
  auto g = read_guard(data);
  if (!g || g->phase != expected) return std::nullopt;
  g->phase = GuardPhase::RollingBack;
  g->why = why;
  if (!write_guard(data, *g)) return std::nullopt;
  return g;
}

std::optional<fs::path> appimage_path() {
  const char* v = std::getenv("APPIMAGE");
  if (!v || !*v) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(v, ec)) return std::nullopt;
  return fs::path(v);
}

std::optional<fs::path> own_executable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

std::optional<fs::path> restart_program() {
  if (auto image = appimage_path()) return image;
  return own_executable();
}

std::expected<bool, Failure> keep_last_good_copy(const fs::path& data, const std::string& from, const std::string& to,
                                                 const std::optional<fs::path>& app) {
  if (!app) return false;
  if (!app->has_filename()) return std::unexpected(std::string("The app's location has no name."));
  TRY(update_dir(data));
  const fs::path kept_dir = update_kept_path(data);
  remove_path(kept_dir);
  std::error_code ec;
  fs::create_directories(kept_dir, ec);
  if (ec) return std::unexpected(system_failure(ec.value(), ec.message()));
  ::chmod(kept_dir.c_str(), 0700);
  const fs::path kept = kept_dir / app->filename();
  // The copy can take long and runs before guard.lock is taken. The record is written after it, so
  // a newly armed guard names a finished copy.
  if (auto copied = copy_app_tree(*app, kept); !copied) {
    remove_path(kept_dir);
    return std::unexpected(copied.error().prefixed("No copy of Ondrel " + from + " could be kept: "));
  }
  Guard g;
  g.from = from;
  g.to = to;
  g.target = app->string();
  g.kept = kept.string();
  g.phase = GuardPhase::Armed;
  g.attach = true;
  // The skip is carried over from the record as it is under the lock, so a
  // watcher's write made during the copy is not lost.
  UpdateLock lock(data, "guard.lock", true);
  // With skip at 1.4, installing 1.5 keeps the skip, while installing 1.4 itself clears it.
  if (auto old = read_guard(data); old && old->skip != to) g.skip = old->skip;
  TRY(write_guard(data, g));
  return true;
}

bool guard_on_start(const fs::path& data, const std::string& running, uint32_t pid) {
  // Taking the lock would create the update folder, so a start without a record returns before
  // that.
  if (!read_guard(data)) return false;
  bool attach_check = false;
  {
    UpdateLock lock(data, "guard.lock", true);
    auto g = read_guard(data);
    if (!g) return false;
    switch (g->phase) {
      case GuardPhase::Armed:
        if (running == g->to) {
          g->phase = GuardPhase::Started;
          g->pid = pid;
          (void)write_guard(data, *g);
        } else if (running == g->from) {
          remove_path(update_kept_path(data));
          g->phase = GuardPhase::Reported;
          (void)write_guard(data, *g);
        }
        break;
      case GuardPhase::Started:
      case GuardPhase::Quit:
        // Started is written again with this run's pid, because the watcher judges the new version
        // by the pid on record.
        if (running == g->to) {
          g->phase = GuardPhase::Started;
          g->pid = pid;
          (void)write_guard(data, *g);
        }
        break;
      case GuardPhase::RollingBack: {
        {
          // Tried without waiting: the watcher takes restore.lock first and then wants guard.lock,
          // which is held here, so waiting could block both for good. When it is taken, a restore
          // is under way and the record is left to its owner.
          UpdateLock restore(data, "restore.lock", false);
          if (restore.held_elsewhere()) break;
        }
        // No restore was found running, so the earlier one was cut short; the target is put in
        // order before the record is settled.
        recover_interrupted_swap(g->target);
        if (running == g->from) {
          g->phase = GuardPhase::RolledBack;
          g->skip = g->to;
          g->pid.reset();
          (void)write_guard(data, *g);
        } else if (running == g->to) {
          // The new version runs after all, so the rollback is withdrawn and this run can be
          // watched afresh, provided a copy to go back to exists.
          g->phase = GuardPhase::Started;
          g->pid = pid;
          g->why.reset();
          attach_check = write_guard(data, *g).has_value() && path_exists(g->kept);
        }
        break;
      }
      case GuardPhase::RolledBack:
      case GuardPhase::Reported: break;
    }
  }
  if (!attach_check) return false;
  // Read again because guard.lock is released by now and the record may have moved on.
  auto g = read_guard(data);
  return g && g->phase == GuardPhase::Started && g->attach && path_exists(g->kept);
}

// Quit has to be on record before the process ends: a watcher that finds Started with a dead pid
// takes it for a crash and rolls back, whereas Quit ends its loop.
void guard_on_run_event(const fs::path& data, const std::string& running) {
  if (!read_guard(data)) return;
  UpdateLock lock(data, "guard.lock", true);
  auto g = read_guard(data);
  if (!g || g->phase != GuardPhase::Started || running != g->to) return;
  g->phase = GuardPhase::Quit;
  g->pid.reset();
  (void)write_guard(data, *g);
}

void show_warning_dialog(const std::string& title, const std::string& text) {
  // True when the program could be started (its exit status is not looked at).
  auto run = [](std::vector<std::string> argv) -> bool {
    auto child = process::spawn(process::Command::argv(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end())),
                                process::Stdio::Inherit, process::Stdio::Inherit, process::Stdio::Inherit);
    if (!child) return false;
    child->wait();
    return true;
  };
  if (run({"zenity", "--warning", "--title", title, "--text", text})) return;
  if (run({"kdialog", "--title", title, "--sorry", text})) return;
  log_line(title.c_str(), "%s", text.c_str());
}

}  // namespace ondrel

#include "features/updates/update_guard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <array>
#include <cstdio>

#include "base/files.hpp"
#include "base/json_store.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

constexpr JsonStoreRules kGuardStore{.max_bytes = 1u << 20};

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

// An exclusive lock on a file in the update folder, released on destruction.
struct FileLock {
  int fd = -1;
  FileLock(const fs::path& data, const char* name, bool wait) {
    auto dir = update_dir(data);
    if (!dir) return;
    auto lock = open_lock_file(*dir / name);
    if (!lock) return;
    fd = lock->release();
    if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
      held_elsewhere = errno == EWOULDBLOCK;
      ::close(fd);
      fd = -1;
    }
  }
  ~FileLock() {
    if (fd >= 0) ::close(fd);
  }
  bool held_elsewhere = false;
};

}  // namespace

fs::path update_kept_path(const fs::path& data) { return data / "update" / "kept"; }

std::expected<fs::path, std::string> update_dir(const fs::path& data) {
  auto dir = data / "update";
  if (auto made = create_private_dir(dir); !made) return std::unexpected(dir.string() + ": " + made.error().message());
  return dir;
}

std::optional<Guard> read_guard(const fs::path& data) {
  // A record with paths outside their places is damaged like one that does
  // not read.
  auto g = load_json_store(data / "update" / "guard.json", kGuardStore,
                           [&](const StoredJson& s) -> std::expected<Guard, std::string> {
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
  if (target.extension() != ".app" && fs::is_directory(target, ec)) return std::nullopt;
  return g;
}

std::expected<void, std::string> write_guard(const fs::path& data, const Guard& g) {
  auto dir = update_dir(data);
  if (!dir) return std::unexpected(dir.error());
  if (auto written = write_json_store(*dir / "guard.json", json::dump(write_record(g), 2) + "\n", kGuardStore);
      !written)
    return std::unexpected(written.error().message);
  return {};
}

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

void recover_interrupted_swap(const fs::path& target) {
  if (!target.has_filename() || !target.has_parent_path()) return;
  std::string name = target.filename().string();
  auto restore = target.parent_path() / ("." + name + ".restore");
  auto failed = target.parent_path() / ("." + name + ".failed");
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

bool guard_on_start(const fs::path& data, const std::string& running, uint32_t pid) {
  if (!read_guard(data)) return false;
  bool attach_check = false;
  {
    FileLock lock(data, "guard.lock", true);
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
        if (running == g->to) {
          g->phase = GuardPhase::Started;
          g->pid = pid;
          (void)write_guard(data, *g);
        }
        break;
      case GuardPhase::RollingBack: {
        {
          FileLock restore(data, "restore.lock", false);
          if (restore.held_elsewhere) break;
        }
        recover_interrupted_swap(g->target);
        if (running == g->from) {
          g->phase = GuardPhase::RolledBack;
          g->skip = g->to;
          g->pid.reset();
          (void)write_guard(data, *g);
        } else if (running == g->to) {
          g->phase = GuardPhase::Started;
          g->pid = pid;
          g->why.reset();
          attach_check = write_guard(data, *g).has_value() && path_exists(g->kept);
        }
        break;
      }
      case GuardPhase::RolledBack:
      case GuardPhase::Reported:
        break;
    }
  }
  if (!attach_check) return false;
  auto g = read_guard(data);
  return g && g->phase == GuardPhase::Started && g->attach && path_exists(g->kept);
}

void guard_on_run_event(const fs::path& data, const std::string& running) {
  if (!read_guard(data)) return;
  FileLock lock(data, "guard.lock", true);
  auto g = read_guard(data);
  if (!g || g->phase != GuardPhase::Started || running != g->to) return;
  g->phase = GuardPhase::Quit;
  g->pid.reset();
  (void)write_guard(data, *g);
}

void show_warning_dialog(const std::string& title, const std::string& text) {
  auto run = [](std::vector<std::string> argv) -> bool {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) != 127;
  };
  if (run({"zenity", "--warning", "--title", title, "--text", text})) return;
  if (run({"kdialog", "--sorry", text, "--title", title})) return;
  std::fprintf(stderr, "%s\n%s\n", title.c_str(), text.c_str());
}

}  // namespace ondrel

/*
 * Runs the watcher process: it starts the new version, or joins one already running, then polls
 * the guard record and acts on its phase and pid. A record armed for too long, a dead pid or an
 * opening that does not finish leads to a rollback: take restore.lock, claim the record, swap the
 * kept copy in, write the outcome and start the old version. restore.lock is taken before
 * guard.lock and, once a rollback is claimed, stays held until the process ends.
 */
#include "features/updates/update_watch.hpp"

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <thread>

#include "app_api/modes.hpp"
#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A process id argument: decimal, one leading "+", 0 to 4294967295.
std::optional<int64_t> parse_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t v = 0;
  // from_chars takes no sign for an unsigned value and stops at the first other character, so
  // "+42" gives 42, while "-1", "++5", "42x" and "4294967296" give none.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Spawns `argv` detached (see process::spawn_detached). Not waited for.
std::optional<pid_t> spawn_detached(const std::vector<std::string>& argv) {
  auto pid = process::spawn_detached(
      process::Command::argv(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end())));
  if (!pid) return std::nullopt;
  return *pid;
}

std::optional<std::string> read_proc_text(const fs::path& p, size_t limit) {
  auto text = read_file(p, limit);
  if (!text) return std::nullopt;
  return *text;
}

void write_under_lock(const fs::path& data, const Guard& g) {
  UpdateLock lock(data, "guard.lock", true);
  if (auto w = write_guard(data, g); !w) log_line("update watch", "%s", w.error().sentence.c_str());
}

int finish_rollback(const fs::path& data, Guard g, const std::string& reason) {
  auto restored = restore_last_good(g);
  g.skip = g.to;
  g.pid.reset();
  if (restored) {
    g.phase = GuardPhase::RolledBack;
    // The outcome is written before the launch, so the restored version finds RolledBack on its
    // start and not a rollback still in progress.
    write_under_lock(data, g);
    launch_detached(g.target);
    return 0;
  }
  g.why = reason + "; " + restored.error().sentence;
  g.phase = GuardPhase::Reported;
  write_under_lock(data, g);
  show_warning_dialog("Ondrel could not go back",
                      "Ondrel " + g.to + " " + reason +
                          ", and the last good version could not be put back. Your sessions keep running. "
                          "Download Ondrel again from " +
                          std::string(kDownloadPage) + ".");
  return 1;
}

}  // namespace

bool process_alive(int64_t pid) {
  // kill() reads 0 and negative ids as process groups, and a larger value would not fit its
  // argument.
  if (pid < 2 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  auto stat = read_proc_text(fs::path("/proc") / std::to_string(pid) / "stat", 64 * 1024);
  if (!stat) return true;
  // The command name stands in parentheses and may itself hold spaces or a ")". In "42 (a) b) S 1"
  // the last ")" is the one before the state S.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return true;
  auto state = stat->find_first_not_of(" \t\n", close + 1);
  if (state == std::string::npos) return true;
  return (*stat)[state] != 'Z';
}

void launch_detached(const fs::path& program) { (void)spawn_detached({program.string()}); }

std::optional<pid_t> update_watch_spawn(const fs::path& data, const Guard& g, bool attach) {
  std::error_code ec;
  fs::path program;
  const fs::path kept = g.kept;
  if (fs::is_regular_file(fs::symlink_status(kept, ec))) {
    program = kept;
  } else if (fs::is_directory(fs::symlink_status(kept, ec))) {
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !self.has_filename()) return std::nullopt;
    // In a bundle the program to run lies inside the folder; it is expected under the same file
    // name as the running executable.
    program = kept / "Contents" / "MacOS" / self.filename();
    if (!fs::is_regular_file(program, ec)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // After the mode word these become args[0] to args[3] of update_watch_main: data folder, target,
  // this process's id and the optional attach.
  std::vector<std::string> argv{program.string(), "update-watch", data.string(), g.target, std::to_string(::getpid())};
  if (attach) argv.push_back("attach");
  return spawn_detached(argv);
}

std::expected<void, Failure> restore_last_good(const Guard& g, bool exchange) {
  const fs::path target = g.target;
  if (!path_exists(g.kept)) return std::unexpected(std::string("the copy of the last good version is gone"));
  auto names = swap_copy_paths(target);
  if (!names) return std::unexpected(std::string("the app's location is unknown"));
  const auto& [restore, failed] = *names;
  // Has to come before the removal below: after a swap cut short, the .restore copy may be what
  // belongs at the empty target.
  recover_interrupted_swap(target);
  remove_path(restore);
  if (auto copied = copy_app_tree(g.kept, restore); !copied) {
    remove_path(restore);
    return std::unexpected(copied.error().prefixed("the last good version could not be copied: "));
  }
  const bool had_target = path_exists(target);
  if (had_target) {
    // EINVAL is preset so that a call with exchange off falls through to the two renames, as if
    // the file system had refused the exchange.
    int err = EINVAL;
    if (exchange) {
      if (::renameat2(AT_FDCWD, restore.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        remove_path(restore);  // now the new version
        return {};
      }
      err = errno;
    }
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) {
      remove_path(restore);
      return std::unexpected(
          system_failure(err, "the last good version could not be swapped in: " + std::string(std::strerror(err))));
    }
    // No exchange on this file system: the new version goes aside first.
    remove_path(failed);
    // From here to the next rename nothing stands at the target; recover_interrupted_swap mends a
    // stop in between.
    if (::rename(target.c_str(), failed.c_str()) != 0) {
      int e = errno;
      remove_path(restore);
      return std::unexpected(
          system_failure(e, "the new version could not be moved aside: " + std::string(std::strerror(e))));
    }
  }
  if (::rename(restore.c_str(), target.c_str()) != 0) {
    int e = errno;
    if (had_target) (void)::rename(failed.c_str(), target.c_str());
    remove_path(restore);
    return std::unexpected(
        system_failure(e, "the last good version could not be put back: " + std::string(std::strerror(e))));
  }
  remove_path(failed);
  return {};
}

int update_watch_main(const std::vector<std::string>& args, const WatchTimes& times) {
  if (args.size() < 2) return 2;
  const fs::path data = args[0];
  const fs::path target = args[1];
  std::optional<int64_t> old_pid = args.size() >= 3 ? parse_pid(args[2]) : std::nullopt;
  const bool attach = args.size() >= 4 && args[3] == "attach";

  if (!old_pid) {
    std::this_thread::sleep_for(times.first_start);
    launch_detached(target);
  } else if (!attach) {
    auto started = Clock::now();
    while (process_alive(*old_pid)) {
      // The old version is still running after the wait, so the watcher leaves without starting
      // the new one or touching the record.
      if (Clock::now() - started >= times.wait_old) return 0;
      std::this_thread::sleep_for(times.wait_step);
    }
    launch_detached(target);
  }

  const auto watch_start = Clock::now();
  // Fractions are cut off, so 59.9 seconds count as 59 and a limit of 60 is not yet reached.
  auto whole_seconds = [&] { return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - watch_start); };
  for (;;) {
    std::this_thread::sleep_for(times.poll);
    auto g = read_guard(data);
    if (!g) return 0;
    std::optional<std::pair<GuardPhase, std::string>> rollback;
    if (g->phase == GuardPhase::Armed) {
      if (whole_seconds() >= times.open_limit) rollback.emplace(GuardPhase::Armed, "did not open within a minute");
    } else if (g->phase == GuardPhase::Started) {
      const bool running = g->pid && process_alive(*g->pid);
      if (!running) {
        rollback.emplace(GuardPhase::Started, "closed while it was opening");
      } else if (whole_seconds() >= times.confirm_limit) {
        const std::string reason = "did not finish opening within 3 minutes";
        // Taken before the claim, so a start that reads RollingBack finds this lock held and
        // leaves files and record alone. The wait for it can be long, which is why the claim
        // checks the phase again.
        auto restore_lock = std::make_unique<UpdateLock>(data, "restore.lock", true);
        auto claimed = claim_rollback(data, GuardPhase::Started, reason);
        if (!claimed) continue;  // the lock goes with restore_lock
        // The new version as the claimed record names it. An id above
        // INT_MAX would reach kill() as a negative group id.
        const int64_t pid = claimed->pid.value_or(0);
        const bool signallable = pid > 1 && pid <= INT_MAX;
        if (signallable) ::kill(static_cast<pid_t>(pid), SIGTERM);
        // With the default step this allows 50 times 100 ms, about 5 seconds, for a normal end
        // before SIGKILL. An absent pid became 0, which counts as not alive and ends the loop at
        // once.
        for (int i = 0; i < 50 && process_alive(pid); ++i) std::this_thread::sleep_for(times.wait_step);
        if (signallable && process_alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
        int code = finish_rollback(data, *claimed, reason);
        (void)restore_lock.release();  // held until the process ends
        return code;
      }
    } else {
      return 0;
    }
    if (!rollback) continue;
    auto restore_lock = std::make_unique<UpdateLock>(data, "restore.lock", true);
    // Claims only the phase the decision was based on: an Armed record that became Started
    // meanwhile is polled again, not rolled back.
    auto claimed = claim_rollback(data, rollback->first, rollback->second);
    if (!claimed) continue;
    int code = finish_rollback(data, *claimed, rollback->second);
    (void)restore_lock.release();  // held until the process ends
    return code;
  }
}

int mode_update_watch(const std::vector<std::string>& args) { return update_watch_main(args); }

}  // namespace ondrel

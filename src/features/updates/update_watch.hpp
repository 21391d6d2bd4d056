// The watcher: a process of its own (the `update-watch` mode, run from the
// last good copy) that starts a newly installed version, watches it open
// through the guard record, and puts the last good copy back when it does
// not.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "features/updates/update_guard.hpp"

namespace ondrel {

// Whether the process still runs: false below 2, when a null signal fails,
// and for an ended process not yet collected; true when /proc cannot tell.
bool process_alive(int64_t pid);

// Starts the program with no arguments in a process group of its own, its
// standard streams on the null device, without waiting; errors are ignored.
void launch_detached(const std::filesystem::path& program);

// Starts the watcher from the guard's kept copy; its process id when it
// could be started.
std::optional<pid_t> update_watch_spawn(const std::filesystem::path& data, const Guard& g, bool attach);

// Puts the last good copy in place of the target; the failure text.
// `exchange` false takes the way of file systems without an atomic exchange.
std::expected<void, Failure> restore_last_good(const Guard& g, bool exchange = true);

// Time steps of the watcher; tests shorten them.
struct WatchTimes {
  std::chrono::milliseconds poll{500};
  std::chrono::milliseconds wait_step{100};
  std::chrono::seconds wait_old{30};
  std::chrono::seconds open_limit{60};
  std::chrono::seconds confirm_limit{180};
  std::chrono::seconds first_start{1};
};

// The mode's steps, from the arguments after the mode word; the exit code.
int update_watch_main(const std::vector<std::string>& args, const WatchTimes& times = {});

// The product's download page, named in the failure dialog.
inline constexpr std::string_view kDownloadPage = "https://ondrel.dev/download";

}  // namespace ondrel

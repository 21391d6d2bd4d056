// Entries a broken or hostile neighbour may leave where the application
// keeps a file: a pipe (an open that waits for the other end, a read that
// never ends), a link to an endless device, a folder, and a file one byte
// over the reader's limit. A reader that meets one must come back at once,
// read no more than its limit, and treat the name as missing or damaged.
//
// The reader runs in a child process held to a time and to a bounded amount
// of new memory, so a reader that hangs or grows without end fails the test
// instead of stopping the run or the machine.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/eventually.hpp"

namespace ondrel::testing {

enum class Hostile { pipe, link_to_zero, folder, oversize };

inline constexpr Hostile kHostileEntries[] = {Hostile::pipe, Hostile::link_to_zero, Hostile::folder, Hostile::oversize};

inline const char* hostile_name(Hostile h) {
  switch (h) {
    case Hostile::pipe: return "a pipe";
    case Hostile::link_to_zero: return "a link to /dev/zero";
    case Hostile::folder: return "a folder";
    case Hostile::oversize: return "a file over the limit";
  }
  return "";
}

// Puts the entry at `path`, making its folder first; the oversize file is
// sparse, `limit` + 1 bytes long.
inline void plant_hostile(Hostile h, const std::filesystem::path& path, size_t limit) {
  std::filesystem::create_directories(path.parent_path());
  switch (h) {
    case Hostile::pipe: ::mkfifo(path.c_str(), 0600); break;
    case Hostile::link_to_zero: std::filesystem::create_symlink("/dev/zero", path); break;
    case Hostile::folder: std::filesystem::create_directory(path); break;
    case Hostile::oversize: {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        (void)::ftruncate(fd, static_cast<off_t>(limit + 1));
        ::close(fd);
      }
      break;
    }
  }
}

enum class BoundedRun {
  answered_true,
  answered_false,
  stuck,         // still running when the time was up
  out_of_bounds  // ran out of memory or ended another way
};

inline const char* bounded_run_name(BoundedRun r) {
  switch (r) {
    case BoundedRun::answered_true: return "answered true";
    case BoundedRun::answered_false: return "answered false";
    case BoundedRun::stuck: return "still running when the time was up";
    case BoundedRun::out_of_bounds: return "ran out of memory or crashed";
  }
  return "";
}

// Runs `call` in a child process with `extra_memory` bytes of address space
// beyond what it starts with; a call still running after `seconds` is
// killed. The bounds are generous: a healthy reader needs a fraction.
inline BoundedRun run_bounded(const std::function<bool()>& call, int seconds = 10,
                              size_t extra_memory = size_t{1} << 30) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    unsigned long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    rlimit rl{};
    rl.rlim_cur = rl.rlim_max = pages * static_cast<unsigned long>(::sysconf(_SC_PAGESIZE)) + extra_memory;
    ::setrlimit(RLIMIT_AS, &rl);
    int code = 3;
    try {
      code = call() ? 0 : 1;
    } catch (...) {
    }
    ::_exit(code);
  }
  if (pid < 0) return BoundedRun::out_of_bounds;
  int status = 0;
  if (!ondrel::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                   std::chrono::seconds(seconds), std::chrono::milliseconds(10))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return BoundedRun::stuck;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return BoundedRun::out_of_bounds;
  return WEXITSTATUS(status) == 0 ? BoundedRun::answered_true : BoundedRun::answered_false;
}

}  // namespace ondrel::testing

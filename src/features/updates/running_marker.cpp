/*
 * Tests for the marker before overwriting it and keeps the answer in a process-wide atomic, so
 * later callers can still ask after the file has been replaced.
 */
#include "features/updates/running_marker.hpp"

#include <unistd.h>

#include <atomic>

#include "base/files.hpp"
#include "features/updates/update_guard.hpp"

namespace ondrel {

namespace {
std::atomic<bool> g_unclean{false};
}

bool take_running_marker(const std::filesystem::path& data) {
  auto marker = data / "running";
  // Looked up before the write below, which creates the marker and would make every run look
  // unclean.
  bool was_there = path_exists(marker);
  // A failed write leaves its temporary file, as the keepers' files do.
  (void)write_file_atomic(marker, std::to_string(getpid()),
                          {.mode = 0600, .temp_kept_when_rename_fails = true, .temp_kept_when_write_fails = true});
  g_unclean = was_there;
  return was_there;
}

void clear_running_marker(const std::filesystem::path& data) {
  std::error_code ec;
  std::filesystem::remove(data / "running", ec);
}

bool last_run_unclean() { return g_unclean.load(); }

}  // namespace ondrel

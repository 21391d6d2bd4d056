/*
 * Settles the rollback guard first, spawning a watcher when guard_on_start answers yes and a guard
 * can still be read, and only then replaces the running marker.
 */
#include "features/updates/start.hpp"

#include "base/log.hpp"
#include "features/updates/running_marker.hpp"
#include "features/updates/update_guard.hpp"
#include "features/updates/update_watch.hpp"

namespace ondrel::updates {

void start(const std::filesystem::path& data, const std::string& version, uint32_t pid) {
  if (guard_on_start(data, version, pid))
    if (auto g = read_guard(data)) update_watch_spawn(data, *g, true);
  if (take_running_marker(data))
    log_line("", "The last run did not end cleanly; kept local sessions are attached again.");
}

}  // namespace ondrel::updates

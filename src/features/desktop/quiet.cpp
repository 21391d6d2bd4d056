/*
 * Decides which of the asked-about sessions have started nothing since their launch. Session ids
 * become process ids through the live list, then the process tree under each one is walked in a
 * single process listing and ages are compared. A session whose process is not found is left out
 * of the answer, not called quiet.
 */
#include "features/desktop/quiet.hpp"

#include <algorithm>
#include <map>

#include "app_api/app_state.hpp"
#include "base/failure.hpp"
#include "base/process.hpp"

namespace ondrel {

std::vector<std::string> quiet_ids(const std::vector<QuietItem>& items,
                                   const std::vector<std::pair<std::string, uint32_t>>& live,
                                   const std::vector<PsRecord>& processes) {
  std::multimap<uint32_t, const PsRecord*> children;
  for (const auto& p : processes) children.emplace(p.ppid, &p);
  auto live_pid = [&](const std::string& id) -> std::optional<uint32_t> {
    for (const auto& [sid, pid] : live)
      if (sid == id) return pid;
    return std::nullopt;
  };
  auto descendants = [&](uint32_t root) {
    std::vector<const PsRecord*> out;
    std::vector<uint32_t> todo{root};
    // Stops a listing in which a process is its own ancestor from looping forever.
    std::vector<uint32_t> seen{root};
    while (!todo.empty()) {
      uint32_t pid = todo.back();
      todo.pop_back();
      auto [b, e] = children.equal_range(pid);
      for (auto it = b; it != e; ++it) {
        uint32_t c = it->second->pid;
        if (std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
        seen.push_back(c);
        out.push_back(it->second);
        todo.push_back(c);
      }
    }
    return out;
  };
  std::vector<std::string> quiet;
  for (const auto& item : items) {
    auto pid = live_pid(item.id);
    if (!pid) continue;
    std::optional<uint32_t> companion = item.companion ? live_pid(*item.companion) : std::nullopt;
    const PsRecord* self = nullptr;
    for (const auto& p : processes)
      if (p.pid == *pid) {
        self = &p;
        break;
      }
    if (!self) continue;
    bool busy = false;
    // For a session 1000 seconds old, a child aged 905 makes it busy (995 < 1000), one aged 910
    // does not (1000 < 1000 fails).
    for (const PsRecord* d : descendants(*pid))
      if (d->elapsed + kLaunchWindowSeconds < self->elapsed) busy = true;
    // Here a direct child of any age counts; a companion that is not live changes nothing.
    if (!busy && companion && children.count(*companion) > 0) busy = true;
    if (!busy) quiet.push_back(item.id);
  }
  return quiet;
}

}  // namespace ondrel

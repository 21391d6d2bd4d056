// Counts of every call to the companion tool, through its daemon's socket
// or its command line, under a short label ("socket GET /health", "cli bus
// post"), kept for the life of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace ondrel {

struct CallStats {
  uint64_t calls = 0;
  uint64_t failures = 0;
  std::chrono::nanoseconds total{0};
  std::chrono::nanoseconds longest{0};
};

struct CallStatsTable {
  // The moment the first call was recorded; never reset.
  std::optional<std::chrono::steady_clock::time_point> since;
  std::map<std::string, CallStats> labels;
};

void record_call_stats(const std::string& label, std::chrono::nanoseconds duration, bool ok);

// A copy of the table, taken under its lock.
CallStatsTable call_stats_snapshot();
// Runs `fn` on the table while its lock is held, so that what `fn` builds
// is of one instant; `fn` must record no call.
void with_call_stats(const std::function<void(const CallStatsTable&)>& fn);

}  // namespace ondrel

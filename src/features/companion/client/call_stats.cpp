#include "features/companion/client/call_stats.hpp"

#include <mutex>

namespace ondrel {

namespace {

std::mutex g_mu;
CallStatsTable g_table;

}  // namespace

void record_call_stats(const std::string& label, std::chrono::nanoseconds duration, bool ok) {
  std::lock_guard lk(g_mu);
  if (!g_table.since) g_table.since = std::chrono::steady_clock::now();
  auto it = g_table.labels.find(label);
  if (it == g_table.labels.end()) it = g_table.labels.emplace(label, CallStats{}).first;
  CallStats& s = it->second;
  ++s.calls;
  if (!ok) ++s.failures;
  s.total += duration;
  if (duration > s.longest) s.longest = duration;
}

CallStatsTable call_stats_snapshot() {
  std::lock_guard lk(g_mu);
  return g_table;
}

void with_call_stats(const std::function<void(const CallStatsTable&)>& fn) {
  std::lock_guard lk(g_mu);
  fn(g_table);
}

}  // namespace ondrel

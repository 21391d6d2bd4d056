#include "features/companion/client/channel.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/runtime.hpp"
#include "features/companion/client/event_streams.hpp"

namespace ondrel {

namespace {

std::optional<double> rounded(double v, double scale) {
  double r = std::round(v * scale) / scale;
  if (!std::isfinite(r)) return std::nullopt;
  return r;
}

double seconds_of(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

CallStatsFigures call_stats_answer_of(const CallStatsTable& table, const Json& live,
                                      std::chrono::steady_clock::time_point now) {
  double w = table.since ? seconds_of(now - *table.since) : 0.0;
  w = std::max(w, 1.0);
  std::vector<std::pair<std::string, CallStats>> rows(table.labels.begin(), table.labels.end());
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.second.calls != b.second.calls) return a.second.calls > b.second.calls;
    return a.first < b.first;
  });
  CallStatsFigures out;
  for (const auto& [_, s] : rows) out.calls += s.calls;
  for (const auto& [key, s] : rows) {
    double c = static_cast<double>(s.calls);
    out.kinds.push_back({key, s.calls, s.failures, rounded(c / w * 60.0, 100.0),
                         rounded(seconds_of(s.total) * 1000.0 / std::max(c, 1.0), 10.0),
                         rounded(seconds_of(s.longest) * 1000.0, 10.0)});
  }
  if (std::isfinite(w)) out.seconds = static_cast<uint64_t>(std::round(w));
  out.per_second = rounded(static_cast<double>(out.calls) / w, 1000.0);
  out.live = live;
  return out;
}

// The live list's lock is taken inside the statistics lock, never the
// other way round.
CallStatsFigures call_stats_answer() {
  CallStatsFigures out;
  with_call_stats([&](const CallStatsTable& table) {
    auto live = live_payload();
    out = call_stats_answer_of(table, live ? *live : Json(), std::chrono::steady_clock::now());
  });
  return out;
}

}  // namespace ondrel

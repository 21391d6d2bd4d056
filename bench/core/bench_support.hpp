// What the core benchmarks share: timing one run, printing the median and
// 95th percentile of a set of runs, and the process's peak memory.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace ondrel::bench {

template <class F>
double time_ms(F&& f) {
  const auto t = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

inline void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-52s p50 %8.3f ms   p95 %8.3f ms   (%zu runs)\n", what, ms[ms.size() / 2], ms[ms.size() * 95 / 100],
              ms.size());
}

// The most resident memory this process has had, in KiB.
inline long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace ondrel::bench

// What the core benchmarks share: timing one run, printing the median and
// 95th percentile of a set of runs, and the process's peak memory.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace ondrel::bench {

template <class F>
double time_ms(F&& f) {
  const auto t = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

inline double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// A bash script run in `dir`, stopping at its first failing line.
inline bool sh(const std::filesystem::path& dir, const std::string& script) {
  auto r = process::run(process::Command::argv("bash", {"-ec", script}).in(dir.string()));
  return r && r->success();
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

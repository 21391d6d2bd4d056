// What the core benchmarks share: timing one run, printing the median and
// 95th percentile of a set of runs, and the process's peak memory.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// A whole file, its folders made first.
inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

#ifdef ONDREL_SOURCE_DIR
// A world for the forge programs: the test fake installed as gh, glab and
// tea in `root`/bin, put first on the login PATH of a HOME in `root`/home,
// and git without the person's own settings. Returns the bin folder, where
// the fake reads its "forge-state.json".
inline std::filesystem::path fake_forge_world(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  fs::path home = root / "home", bin = root / "bin";
  fs::create_directories(bin);
  for (const char* name : {"gh", "glab", "tea"})
    fs::create_symlink(fs::path(ONDREL_SOURCE_DIR) / "tests/forges/fake_forge.py", bin / name);
  write_file(home / ".bash_profile", "export PATH='" + bin.string() + "':\"$PATH\"\n");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("SHELL", "/bin/bash", 1);
  ::setenv("GIT_CONFIG_GLOBAL", (root / "gitconfig").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  return bin;
}
#endif

// The most resident memory this process has had, in KiB.
inline long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace ondrel::bench

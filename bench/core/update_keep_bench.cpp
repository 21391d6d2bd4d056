// Keeping the last good copy of a 150 MB application before an update, and
// putting it back: time of each, and the process's peak memory before and
// after (the copy streams, so the peak should not grow with the file).
//
//   update_keep_bench [size in MB] [runs]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "features/updates/update_guard.hpp"
#include "features/updates/update_watch.hpp"

using namespace ondrel;
namespace fs = std::filesystem;

namespace {

// On Linux ru_maxrss is a high-water mark in KiB. It never falls, so two readings can show growth
// but not memory given back.
long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Takes the times by value, so sorting leaves the caller's order alone. It needs at least one
// time. The p50 is the element at size / 2: index 2 of 5 runs, the upper of the two middle ones
// for an even count.
void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-36s p50 %8.1f ms   max %8.1f ms   (%zu runs)\n", what, ms[ms.size() / 2], ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 150;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  // mkdtemp writes the folder's real name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/update-keep-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  const fs::path data = root / "data", app = root / "apps" / "Ondrel.AppImage";
  fs::create_directories(app.parent_path());
  {
    std::ofstream out(app, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    // 131 is odd, so the low byte takes all 256 values before the pattern repeats: 7, 138, 13 for
    // i = 0, 1, 2.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    for (size_t i = 0; i < mb; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  fs::permissions(app, fs::perms(0755));
  // Read after the file is written, so the 1 MiB chunk already counts in the starting peak.
  const long before = peak_kib();
  std::vector<double> keep_ms, restore_ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto kept = keep_last_good_copy(data, "0.5.2", "0.5.3", app);
    auto t1 = std::chrono::steady_clock::now();
    // Two ways to fail: an error, or a success that holds nothing. Only the first has an error()
    // to print.
    if (!kept || !*kept) {
      std::fprintf(stderr, "keep failed: %s\n", kept ? "nothing kept" : kept.error().sentence.c_str());
      return 1;
    }
    // The guard is read between t1 and t2, so its cost falls in neither figure.
    auto g = read_guard(data);
    auto t2 = std::chrono::steady_clock::now();
    auto restored = restore_last_good(*g);
    auto t3 = std::chrono::steady_clock::now();
    if (!restored) {
      std::fprintf(stderr, "restore failed: %s\n", restored.error().sentence.c_str());
      return 1;
    }
    keep_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    restore_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  std::printf("application file: %zu MB\n", mb);
  report("update_keep (copy and guard)", keep_ms);
  report("restore (copy beside, exchange)", restore_ms);
  std::printf("peak memory: %ld KiB before, %ld KiB after\n", before, peak_kib());
  fs::remove_all(root);
  return 0;
}

// Tail copies of host files on the ssh test server: a 100 MB host file
// caught up from nothing (32 MiB per call), a read of the unchanged file,
// and a read after a 1 MB append.
//
//   ninja -C build host_tail_bench && build/host_tail_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "features/hostfs/service.hpp"
#include "features/session_data/host_copies.hpp"
#include "support/ssh_rig.hpp"

using Clock = std::chrono::steady_clock;
using namespace ondrel;
using namespace ondrel::session_data;
namespace fs = std::filesystem;

namespace {

// Times tail_host_file in three states of one remote file: no local copy yet, a complete copy, and
// a copy that is 1 MB behind. The states build on each other: the catch-up loop leaves the full
// copy that the unchanged reads need, and the appends then grow that same file. Making and growing
// the file happens outside the clock.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Sorts its own copy and picks by index, so it needs at least one figure. With 30 figures it takes
// indexes 15 and 28; with 5 or 3 the p95 is simply the largest.
void median(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%s: median %.1f ms, p95 %.1f ms\n", what, v[v.size() / 2], v[v.size() * 95 / 100]);
}

}  // namespace

int main() {
  std::string why;
  auto* rig = ondrel::testing::SshRig::get(&why);
  if (!rig) {
    std::printf("no ssh test server: %s\n", why.c_str());
    return 0;
  }
  HostFileService host_files;
  const std::string host = ondrel::testing::SshRig::kAlias;
  const std::string dir = rig->home() + "/" + rig->scratch() + "/tail-bench";
  const std::string file = dir + "/big.jsonl";
  // 100 MB of transcript-like lines.
  rig->host_bash("mkdir -p '" + dir + "' && yes '{\"type\":\"assistant\",\"message\":{\"content\":\"" +
                 std::string(180, 'x') + "\"}}' | head -c 100000000 > '" + file + "'");
  // Must equal the head -c count above: the catch-up loop ends once the copy has this many bytes.
  const uint64_t size = 100'000'000;

  std::vector<double> catchup, calls_needed, same, grown;
  for (int round = 0; round < 3; ++round) {
    std::error_code ec;
    fs::remove(tail_copy_path(host, file), ec);
    auto at = Clock::now();
    int calls = 0;
    // One call brings at most 33,554,432 bytes, so 100,000,000 bytes need at least three. The
    // limit on calls ends the loop after the eleventh if the copy stops growing.
    for (;;) {
      auto copy = tail_host_file(host_files, host, file);
      ++calls;
      if (!copy) {
        std::printf("tail copy failed: %s\n", copy.error().sentence.c_str());
        return 1;
      }
      if (fs::file_size(*copy, ec) >= size || calls > 10) break;
    }
    catchup.push_back(ms_since(at));
    calls_needed.push_back(calls);
    for (int i = 0; i < 10; ++i) {
      at = Clock::now();
      (void)tail_host_file(host_files, host, file);
      same.push_back(ms_since(at));
    }
  }
  for (int round = 0; round < 5; ++round) {
    // Appends the file's own first 1,000,000 bytes, well under one call's limit, so a single call
    // can fetch the addition.
    rig->host_bash("head -c 1000000 '" + file + "' >> '" + file + "'");
    auto at = Clock::now();
    (void)tail_host_file(host_files, host, file);
    grown.push_back(ms_since(at));
  }
  median("catch up a 100 MB host file from nothing", catchup);
  std::printf("  in %.0f calls of at most 32 MiB\n", calls_needed[0]);
  median("read of the unchanged host file", same);
  median("read after a 1 MB append", grown);
  rig->host_bash("rm -rf '" + dir + "'");
  return 0;
}

// Session records: the large-results index of a 100 MB transcript (first
// scan, rescan of the unchanged file, a 1 MB append) and the recent
// conversations over 2,000 transcripts in 50 project folders.
//
//   ninja -C build records_bench && build/records_bench
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "features/session_data/recent.hpp"
#include "features/session_data/tool_results.hpp"

using Clock = std::chrono::steady_clock;
using namespace ondrel;
using namespace ondrel::session_data;
namespace fs = std::filesystem;

namespace {

// Uses the steady clock, so a change of the system time during a run does not distort the result.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A call and its result; every fifth result is large.
std::string pair(int n) {
  // The id ties the result to its call, so n must differ between pairs that belong to different
  // calls.
  const std::string id = "toolu_" + std::to_string(n);
  // For n = 10 the result is 6,000 bytes long; for n = 11 it is just "ok 11".
  std::string result = n % 5 == 0 ? std::string(6000, 'r') : "ok " + std::to_string(n);
  return Json{{"type", "assistant"},
              {"timestamp", "2025-06-01T10:00:00Z"},
              {"message",
               {{"content", Json::array({{{"type", "tool_use"},
                                          {"id", id},
                                          {"name", "Bash"},
                                          {"input", {{"command", "make -j8 target"}}}}})}}}}
             .dump() +
         "\n" +
         Json{{"type", "user"},
              {"timestamp", "2025-06-01T10:00:01Z"},
              {"message",
               {{"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", result}}})}}}}
             .dump() +
         "\n" + Json{{"type", "assistant"}, {"message", {{"content", std::string(900, 't')}}}}.dump() + "\n";
}

// Takes a copy because it sorts. The list must not be empty. With 100 samples it prints those at
// index 50 and 95; with 5 samples, index 2 and 4, so the p95 is then simply the slowest run.
void median(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%s: median %.3f ms, p95 %.3f ms\n", what, v[v.size() / 2], v[v.size() * 95 / 100]);
}

}  // namespace

int main() {
  // A writable array, since mkdtemp puts the chosen name over the X characters in place.
  char tmpl[] = "/tmp/records-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  ::setenv("ONDREL_DATA_DIR", (root / "ondrel").c_str(), 1);

  // 100 MB transcript.
  const fs::path t = root / "big.jsonl";
  {
    // The block closes the stream before the first scan, so that buffered bytes have reached the
    // file.
    std::ofstream out(t, std::ios::binary);
    int n = 0;
    while (out.tellp() < 100'000'000) out << pair(n++);
  }
  std::vector<double> first, again, grown;
  for (int round = 0; round < 5; ++round) {
    // Drops what earlier scans remembered. Without this, rounds after the first would time a
    // rescan and not a first scan.
    reset_tool_results_for_tests();
    auto at = Clock::now();
    size_t found = scan_tool_results(t.string()).size();
    first.push_back(ms_since(at));
    for (int i = 0; i < 20; ++i) {
      at = Clock::now();
      scan_tool_results(t.string());
      again.push_back(ms_since(at));
    }
    if (round == 0) std::printf("first scan of %ju bytes lists %zu results\n", (uintmax_t)fs::file_size(t), found);
  }
  {
    std::string more;
    // Starts far above the numbers used in the file, which has only tens of thousands of pairs, so
    // the appended ids do not collide with those already there. The text is built once, outside
    // the timed part.
    int n = 1'000'000;
    while (more.size() < 1'000'000) more += pair(n++);
    for (int round = 0; round < 5; ++round) {
      // The temporary stream is closed at the end of this statement, so the whole append is in the
      // file before the clock starts.
      std::ofstream(t, std::ios::binary | std::ios::app) << more;
      auto at = Clock::now();
      scan_tool_results(t.string());
      grown.push_back(ms_since(at));
    }
  }
  median("first scan, 100 MB (last 32 MiB read)", first);
  median("rescan, unchanged", again);
  median("scan after a 1 MB append", grown);

  // 2,000 transcripts in 50 folders, each of at least 2 KiB.
  const fs::path config = root / "claude";
  ::setenv("CLAUDE_CONFIG_DIR", config.c_str(), 1);
  for (int f = 0; f < 50; ++f) {
    fs::path folder = config / "projects" / ("-work-p" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < 40; ++i) {
      char id[64];
      // Folder 10, file 31 gives 0000000a-0000-4000-8000-00000000001f, so all 2,000 ids are
      // distinct.
      std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", f, i);
      std::ofstream out(folder / (std::string(id) + ".jsonl"), std::ios::binary);
      // The first line carries the folder and the message; the 3,000 filler characters after it
      // bring the file over 2 KiB.
      out << Json{{"type", "user"},
                  {"cwd", "/work/p" + std::to_string(f)},
                  {"message", {{"content", "Conversation " + std::to_string(f * 40 + i)}}}}
                 .dump()
          << "\n"
          << std::string(3000, '#') << "\n";
    }
  }
  std::vector<double> recent;
  size_t listed = 0, opened = 0;
  // Nothing is reset between rounds, so later ones may gain from earlier ones. The opened count
  // describes the latest scan and is therefore read right after it; the line printed below shows
  // the last round.
  for (int round = 0; round < 7; ++round) {
    auto at = Clock::now();
    listed = recent_sessions_scan(kRecentLimit).size();
    recent.push_back(ms_since(at));
    opened = transcripts_opened_by_last_scan();
  }
  median("recent_sessions over 2,000 transcripts in 50 folders", recent);
  std::printf("  listed %zu, opened %zu transcripts\n", listed, opened);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

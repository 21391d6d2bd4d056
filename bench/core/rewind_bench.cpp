// Turn checkpoints: saving a turn point while four sessions start turns at
// once in one repository of 2,000 files (latency of each save, and how long
// a probe waits for the store lock meanwhile), and going back over 2,000
// changed files; then the fork of a 100 MB Claude Code transcript (its time,
// and peak memory, which must not grow with the transcript's size).
//
//   ninja -C build rewind_bench && build/rewind_bench
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "bench_support.hpp"
#include "features/review/state.hpp"
#include "features/rewind/fork.hpp"
#include "features/rewind/go_back.hpp"
#include "features/rewind/points.hpp"
#include "features/rewind/store.hpp"

using Clock = std::chrono::steady_clock;
using namespace ondrel;
using bench::ms_since;
using bench::report;
using bench::sh;
namespace fs = std::filesystem;

namespace {

void write_files(const fs::path& repo, int count, const std::string& text) {
  for (int i = 0; i < count; ++i) {
    fs::path p = repo / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text << i << "\n";
  }
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/rewind-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  fs::create_directories(root / "review");
  review::set_review_dir_for_tests(root / "review");
  const fs::path repo = root / "repo";
  fs::create_directories(repo);
  ::setenv("GIT_AUTHOR_NAME", "b", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "b@b", 1);
  ::setenv("GIT_COMMITTER_NAME", "b", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "b@b", 1);
  write_files(repo, 2000, "first ");
  if (!sh(repo, "git init -q && git add -A && git commit -qm one")) return 1;

  // Four sessions start turns at once, 10 rounds; a probe takes the store
  // lock every millisecond and records how long it waited.
  std::vector<double> saves, waits;
  std::mutex mu;
  std::atomic<bool> running{true};
  std::thread probe([&] {
    while (running) {
      auto t = Clock::now();
      {
        std::lock_guard lock(rewind::rewind_store_lock());
      }
      double w = ms_since(t);
      {
        std::lock_guard lock(mu);
        waits.push_back(w);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int round = 0; round < 10; ++round) {
    std::ofstream(repo / "turn.txt") << round << "\n";
    std::vector<std::thread> sessions;
    for (int s = 0; s < 4; ++s)
      sessions.emplace_back([&, s] {
        auto t = Clock::now();
        rewind::save_turn_point_now(std::nullopt, "bench-" + std::to_string(s), repo.string());
        double d = ms_since(t);
        std::lock_guard lock(mu);
        saves.push_back(d);
      });
    for (auto& t : sessions) t.join();
  }
  running = false;
  probe.join();
  report("save_turn_point (snapshot included), 4 sessions at once", saves);
  report("probe's wait for the store lock", waits);

  // Going back over 2,000 changed files, and its undo.
  write_files(repo, 2000, "second ");
  auto t = Clock::now();
  auto back = rewind::go_back("bench-0", false, 1, std::make_shared<std::atomic<bool>>(false));
  std::printf("going back over 2,000 files: %.0f ms (%s)\n", ms_since(t), back ? "ok" : back.error().c_str());
  t = Clock::now();
  auto undo = rewind::go_back("bench-0", true, back ? (*back)["undo"].get<uint32_t>() : 1,
                              std::make_shared<std::atomic<bool>>(false));
  std::printf("undo over 2,000 files: %.0f ms (%s)\n", ms_since(t), undo ? "ok" : undo.error().c_str());

  // The fork of a 100 MB transcript cut at its last message of the person.
  const fs::path transcript = root / "aaaa-1111.jsonl";
  {
    std::ofstream out(transcript, std::ios::binary);
    const std::string pad(900, 'x');
    for (int i = 0; out.tellp() < 100LL * 1024 * 1024; ++i)
      out << R"({"type":")" << (i % 2 ? "assistant" : "user") << R"(","sessionId":"aaaa-1111","timestamp":"t)" << i
          << R"(","message":{"content":")" << pad << "\"}}\n";
    out << R"({"type":"user","sessionId":"aaaa-1111","timestamp":"cut","message":{"content":"again"}})" << "\n";
  }
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  t = Clock::now();
  auto forked = rewind::fork_transcript_file(transcript.string(), "cut", "bbbb-2222");
  double fork_ms = ms_since(t);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  std::printf("fork of a 100 MB transcript: %.0f ms, peak memory %ld KiB before and %ld KiB after (%s)\n", fork_ms,
              before.ru_maxrss, after.ru_maxrss,
              forked ? ("kept " + std::to_string(forked->kept) + " lines").c_str() : forked.error().sentence.c_str());

  std::error_code ec;
  fs::remove_all(root, ec);
  return back && undo && forked ? 0 : 1;
}

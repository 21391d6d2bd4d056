// Change review: `review_mark` start and end on a repository of 20,000
// tracked files with 2,000 untracked ones and one 25 MiB untracked file
// (left out of the snapshot), a second snapshot of the unchanged worktree
// against the first, and 20 shell hook posts within a second sharing their
// start snapshots. On this computer only.
//
//   ninja -C build review_bench && build/review_bench
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "bench_support.hpp"
#include "features/hostfs/service.hpp"
#include "features/review/recording.hpp"
#include "features/review/state.hpp"
#include "features/review/trees.hpp"

using Clock = std::chrono::steady_clock;
using namespace ondrel;
using bench::ms_since;
using bench::report;
using bench::sh;
namespace fs = std::filesystem;

namespace {

void write_files(const fs::path& repo, const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i) {
    fs::path p = repo / (prefix + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(p.parent_path());
    std::ofstream(p) << prefix << " file " << i << "\n";
  }
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/review-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  fs::create_directories(root / "review");
  review::set_review_dir_for_tests(root / "review");
  const fs::path repo = root / "repo";
  HostFileService host_files;
  fs::create_directories(repo);
  write_files(repo, "t", 20000);
  if (!sh(repo, "git init -q && git add -A && git -c user.name=b -c user.email=b@b commit -qm base")) return 1;
  write_files(repo, "u", 2000);
  {
    std::ofstream big(repo / "big.bin");
    big.seekp((25u << 20) - 1);
    big.put('x');
  }
  const std::string top = fs::canonical(repo).string();

  // The first snapshot writes the untracked files' objects; later ones of
  // the unchanged worktree only look.
  auto t0 = Clock::now();
  auto first = review::snapshot_worktree_tree(host_files, std::nullopt, top);
  if (!first) return 2;
  std::printf("first snapshot: %.1f ms\n", ms_since(t0));
  std::vector<double> again;
  for (int i = 0; i < 5; ++i) {
    auto t = Clock::now();
    auto b = review::snapshot_worktree_tree(host_files, std::nullopt, top);
    again.push_back(ms_since(t));
    if (!b || *b != *first) return 2;
  }
  report("snapshot of the unchanged worktree", again);

  std::vector<double> starts, ends;
  for (int i = 0; i < 10; ++i) {
    auto t = Clock::now();
    if (!review::mark_turn(host_files, std::nullopt, "bench", top, "start")) return 3;
    starts.push_back(ms_since(t));
    std::ofstream(repo / "t0" / "f0.txt") << "turn " << i << "\n";
    t = Clock::now();
    if (!review::mark_turn(host_files, std::nullopt, "bench", top, "end")) return 4;
    ends.push_back(ms_since(t));
  }
  report("review_mark start", starts);
  report("review_mark end (with the turn's counts)", ends);

  review::forget_last_snapshots_for_tests();
  const uint64_t before = review::snapshot_count();
  auto t = Clock::now();
  for (int i = 0; i < 20; ++i)
    review::handle_review_hook(host_files,
                               Json{{"hook_event_name", "PreToolUse"},
                                    {"tool_name", "Bash"},
                                    {"ws_session", "bench"},
                                    {"cwd", top},
                                    {"tool_use_id", "t" + std::to_string(i)}},
                               false);
  std::printf("20 shell hook posts: %.0f ms, %llu snapshots\n", ms_since(t),
              static_cast<unsigned long long>(review::snapshot_count() - before));
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

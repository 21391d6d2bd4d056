// queen_usage over a large transcript: the first read of 50 MB, a read
// after a 1 KB append (only the new lines are read), and ten calls at once.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json_read.hpp"
#include "bench_support.hpp"
#include "features/orchestrator/queen_usage.hpp"

namespace fs = std::filesystem;
using namespace ondrel;

namespace {

std::string line(size_t i) {
  Json l{{"type", i % 2 ? "assistant" : "user"},
         {"timestamp", "2026-01-02T10:00:00Z"},
         {"message",
          {{"id", "msg-" + std::to_string(i)},
           {"content", Json::array({{{"type", "text"}, {"text", std::string(400, 'x')}}})},
           {"usage", {{"input_tokens", 3}, {"cache_read_input_tokens", 1000}, {"output_tokens", 20}}}}}};
  return l.dump() + "\n";
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("queen-usage-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "t.jsonl").string();
  {
    std::ofstream out(file);
    size_t written = 0, i = 0;
    while (written < (50u << 20)) {
      std::string l = line(i++);
      written += l.size();
      out << l;
    }
  }
  const std::string since = "2026-01-02T00:00:00Z";
  std::vector<double> first, append, ten;
  for (int run = 0; run < 5; ++run) {
    // Another day for each run: the state is rebuilt from the start.
    const std::string day = since + std::to_string(run);
    first.push_back(bench::time_ms([&] { (void)read_transcript_usage(file, day, std::nullopt); }));
    for (int k = 0; k < 4; ++k) {
      // About 1 KB of new lines (an unfinished one is read on a later call).
      std::ofstream(file, std::ios::app) << line(900000 + run * 10 + k) << line(910000 + run * 10 + k);
      append.push_back(bench::time_ms([&] { (void)read_transcript_usage(file, day, std::nullopt); }));
    }
    ten.push_back(bench::time_ms([&] {
      std::vector<std::thread> ts;
      for (int t = 0; t < 10; ++t) ts.emplace_back([&] { (void)read_transcript_usage(file, day, std::nullopt); });
      for (auto& t : ts) t.join();
    }));
  }
  bench::report("queen_usage first read of 50 MB", first);
  bench::report("queen_usage after a 1 KB append", append);
  bench::report("queen_usage, ten calls at once (nothing new)", ten);
  std::printf("peak RSS %ld KiB\n", bench::peak_rss_kib());
  fs::remove_all(dir);
  return 0;
}

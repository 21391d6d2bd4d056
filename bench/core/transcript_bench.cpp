// Reading transcripts as the conversation view polls them: an unchanged
// file answered from the cache (a stat only), a cold parse of a 2 MiB tail,
// a 64 MiB transcript read whole with the peak memory it took, and four
// sessions polling at once while they grow.
//
//   ninja -C build transcript_bench && build/transcript_bench
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json_read.hpp"
#include "bench_support.hpp"
#include "features/session_data/transcript.hpp"

using Clock = std::chrono::steady_clock;
using namespace ondrel;
using namespace ondrel::session_data;
namespace fs = std::filesystem;
using ondrel::bench::peak_rss_kib;

namespace {

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// One turn: a prompt, a thought, two tool calls and their results, a reply.
std::string turn(int n) {
  auto ts = "2025-06-01T10:00:00.000Z";
  std::string out;
  out += Json{{"type", "user"},
              {"uuid", "u" + std::to_string(n)},
              {"timestamp", ts},
              {"message", {{"content", "Please look at part " + std::to_string(n)}}}}
             .dump() +
         "\n";
  Json calls = Json::array({Json{{"type", "thinking"}, {"thinking", std::string(400, 't')}},
                            Json{{"type", "tool_use"},
                                 {"id", "a" + std::to_string(n)},
                                 {"name", "Bash"},
                                 {"input", {{"command", "grep -rn thing src/"}}}},
                            Json{{"type", "tool_use"},
                                 {"id", "b" + std::to_string(n)},
                                 {"name", "Edit"},
                                 {"input", {{"file_path", "src/f" + std::to_string(n % 50) + ".cpp"}}}}});
  out += Json{{"type", "assistant"},
              {"timestamp", ts},
              {"message",
               {{"model", "m"}, {"stop_reason", "tool_use"}, {"usage", {{"input_tokens", 1000}}}, {"content", calls}}}}
             .dump() +
         "\n";
  for (const char* id : {"a", "b"})
    out += Json{{"type", "user"},
                {"timestamp", ts},
                {"message",
                 {{"content", Json::array({Json{{"type", "tool_result"},
                                                {"tool_use_id", id + std::to_string(n)},
                                                {"content", std::string(1500, 'r')}}})}}}}
               .dump() +
           "\n";
  out += Json{{"type", "assistant"},
              {"timestamp", ts},
              {"message",
               {{"stop_reason", "end_turn"},
                {"content", Json::array({Json{{"type", "text"}, {"text", "Done with it."}}})}}}}
             .dump() +
         "\n";
  return out;
}

// A file of `bytes` bytes: lines that show nothing, then turns; with
// `last_turns` only that many turns close it, so a reader that wants more
// items must grow its window over the whole file.
std::string make(const fs::path& p, uint64_t bytes, const std::string& filler_line, int last_turns = -1) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  uint64_t written = 0;
  int n = 0;
  const uint64_t tail = last_turns < 0 ? (1u << 20) : static_cast<uint64_t>(last_turns) * turn(0).size();
  while (!filler_line.empty() && written + tail < bytes) {
    out << filler_line;
    written += filler_line.size();
  }
  while (written < bytes && (last_turns < 0 || n < last_turns)) {
    std::string t = turn(n++);
    out << t;
    written += t.size();
  }
  return p.string();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double p95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fs::path dir = fs::temp_directory_path() / ("transcript-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string filler = Json{{"type", "progress"}, {"data", std::string(2000, 'p')}}.dump() + "\n";

  // A 2 MiB transcript of turns: cold parses, then cache hits.
  auto two = make(dir / "two.jsonl", 2u << 20, "");
  std::vector<double> cold, hits;
  for (int i = 0; i < 20; ++i) {
    reset_transcript_caches_for_tests();
    auto t0 = Clock::now();
    auto v = read_transcript_entries(two, "/p", "abc", kTranscriptLimit, false);
    cold.push_back(ms(Clock::now() - t0));
    if (!v) return 1;
  }
  for (int i = 0; i < 2000; ++i) {
    auto t0 = Clock::now();
    auto v = read_transcript_entries(two, "/p", "abc", kTranscriptLimit, false);
    hits.push_back(ms(Clock::now() - t0));
  }
  std::printf("2 MiB cold parse: median %.1f ms, p95 %.1f ms (target < 50 ms)\n", median(cold), p95(cold));
  // The floor: the JSON reader alone over the same lines.
  std::vector<double> floor;
  for (int i = 0; i < 10; ++i) {
    std::ifstream in(two);
    auto t = Clock::now();
    size_t objects = 0;
    for (std::string line; std::getline(in, line);) objects += Json::parse(line, nullptr, false).is_object();
    floor.push_back(ms(Clock::now() - t));
    if (!objects) return 1;
  }
  std::printf("floor, the JSON reader alone over those lines: median %.1f ms\n", median(floor));
  std::printf("cache hit (stat only): p95 %.3f ms (target < 1 ms)\n", p95(hits));

  // 64 MiB whose items lie at the end only: 2, 8, 32, 64 MiB windows.
  reset_transcript_caches_for_tests();
  auto big = make(dir / "big.jsonl", 64u << 20, filler, 30);
  long before = rss_kib();
  auto t0 = Clock::now();
  auto v = read_transcript_entries(big, "/p", "abc", kTranscriptLimit, false);
  double big_ms = ms(Clock::now() - t0);
  std::printf(
      "64 MiB transcript: %.0f ms, %zu items, window %llu MiB; RSS before %ld KiB, peak %ld KiB (%.1fx the window)\n",
      big_ms, v ? v->items.size() : 0, static_cast<unsigned long long>(remembered_window(big).value_or(0) >> 20),
      before, peak_rss_kib(), static_cast<double>(peak_rss_kib() - before) / (64 * 1024));
  t0 = Clock::now();
  read_transcript_entries(big, "/p", "abc", kTranscriptLimit, false);
  std::printf("64 MiB transcript again (cached): %.3f ms\n", ms(Clock::now() - t0));

  // Four sessions polling every 2 ms while each grows by a turn every 50 ms.
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) paths.push_back(make(dir / ("s" + std::to_string(i) + ".jsonl"), 2u << 20, ""));
  std::vector<std::vector<double>> lat(4);
  std::vector<std::thread> threads;
  auto end = Clock::now() + std::chrono::seconds(3);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      int n = 100000;
      auto next_append = Clock::now();
      while (Clock::now() < end) {
        if (Clock::now() >= next_append) {
          std::ofstream(paths[i], std::ios::app) << turn(n++);
          next_append += std::chrono::milliseconds(50);
        }
        auto t = Clock::now();
        read_transcript_entries(paths[i], "/p", "abc", kTranscriptLimit, false);
        lat[i].push_back(ms(Clock::now() - t));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::printf("four sessions polling while growing: %zu reads, p95 %.2f ms, max %.1f ms\n", all.size(), p95(all),
              *std::max_element(all.begin(), all.end()));
  fs::remove_all(dir);
  return 0;
}

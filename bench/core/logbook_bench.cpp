// The logbook and direct messages under load: appends, a one-day query
// over a full month file, a twelve-month query's peak memory, and a scan of
// 500 unchanged transcripts.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench/core/bench_support.hpp"
#include "features/directs/directs.hpp"
#include "features/logbook/logbook.hpp"

namespace fs = std::filesystem;
using ondrel::bench::peak_rss_kib;
using namespace ondrel;

namespace {

// A month file of about 16 MiB, one event a few seconds apart.
void fill_month(const fs::path& file, int64_t start) {
  // The stream is closed by its destructor when the function returns, so the file is complete
  // before a query reads it.
  std::ofstream out(file, std::ios::binary);
  const std::string summary(120, 's');
  uint64_t bytes = 0;
  // The size is checked before a line is added, so the file ends at most one line past the cap
  // less 512 bytes. A line here is about 240 bytes, which keeps the finished file under the cap.
  for (int64_t i = 0; bytes < logbook::kMonthFileCap - 512; ++i) {
    // Times are in milliseconds: 25,000 puts events 25 seconds apart, so event 4 lies 100 seconds
    // after the start. The session names repeat after forty events, from worker-0 to worker-39.
    std::string line = json::dump(Json{{"t", start + i * 25'000},
                                       {"kind", "session.finished"},
                                       {"session", "worker-" + std::to_string(i % 40)},
                                       {"project", "/home/person/work/project"},
                                       {"summary", summary}}) +
                       "\n";
    // The size is summed here because the stream buffers its output, and the file on disk may lag
    // behind what was written.
    bytes += line.size();
    out << line;
  }
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("logbook-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const fs::path dir = root / "logbook";

  std::vector<double> appends;
  for (int i = 0; i < 2000; ++i)
    appends.push_back(bench::time_ms([&] {
      (void)logbook::logbook_append_event(dir, Json{{"kind", "session.started"}, {"session", "s"}, {"summary", "x"}});
    }));
  bench::report("logbook_append", appends);

  // Twelve full months ending with the current one.
  const int64_t now = logbook::now_ms();
  // Whatever the appends left must go first: a month file already present would be skipped by the
  // check below and stay nearly empty.
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (int m = 0; m < 12; ++m) {
    // Steps of 30 days stand in for months; the LL suffix keeps the product in 64 bits, as a month
    // in milliseconds overflows 32.
    const int64_t t = now - static_cast<int64_t>(m) * 30LL * 86'400'000;
    const std::string month = logbook::month_of(t);
    // Two steps can fall in one month, as 31 March and 1 March do, and the second is then skipped,
    // so there may be fewer than twelve files.
    if (fs::exists(dir / (month + ".jsonl"))) continue;
    const int64_t first = t - 28LL * 86'400'000;
    fill_month(dir / (month + ".jsonl"), std::max<int64_t>(first, 1));
  }
  // The window runs from three days ago to two days ago, 86,400,000 ms long.
  const int64_t day_start = now - 3LL * 86'400'000;
  std::vector<double> day;
  for (int i = 0; i < 5; ++i)
    day.push_back(bench::time_ms([&] {
      logbook::Query q;
      q.since = day_start;
      q.until = day_start + 86'400'000;
      q.limit = 1000;
      (void)logbook::query_logbook(dir, q);
    }));
  bench::report("one-day query over full months", day);

  // The peak is a high-water mark that does not fall, so the difference printed below counts just
  // what the long query needed beyond everything run earlier, the one-day queries included.
  const long before = peak_rss_kib();
  std::vector<double> year;
  for (int i = 0; i < 2; ++i)
    year.push_back(bench::time_ms([&] {
      // No time bounds are set, and the word occurs in the session name of every event written by
      // fill_month, so the search cannot rule out lines by their text.
      logbook::Query q;
      q.limit = 1000;
      q.words = "worker";
      (void)logbook::query_logbook(dir, q);
    }));
  bench::report("twelve-month query", year);
  std::printf("peak RSS before %ld KiB, after %ld KiB (%.1f MiB more)\n", before, peak_rss_kib(),
              (peak_rss_kib() - before) / 1024.0);

  // 500 transcripts, unchanged between scans.
  const fs::path config = root / "claude";
  for (int p = 0; p < 10; ++p) {
    fs::create_directories(config / "projects" / ("p" + std::to_string(p)));
    for (int s = 0; s < 50; ++s) {
      std::ofstream out(config / "projects" / ("p" + std::to_string(p)) / ("s" + std::to_string(s) + ".jsonl"));
      // Every tenth line, starting with the first, is of the user type: 20 of the 200 in a file.
      for (int l = 0; l < 200; ++l)
        out << json::dump(
                   Json{{"type", l % 10 ? "assistant" : "user"},
                        {"timestamp", "2026-03-15T10:00:00Z"},
                        {"message", {{"content", "<cross-session-message from=\"a\">hi</cross-session-message>"}}}})
            << "\n";
    }
  }
  ::setenv("CLAUDE_CONFIG_DIR", config.c_str(), 1);
  (void)directs::scan_direct_messages(directs::kMaxAge, directs::kMaxMessages);
  // The untimed scan just above meets the files for the first time; the timed ones then find them
  // unchanged. The environment variable has to be set before that first scan, so that it reads
  // these transcripts.
  std::vector<double> scans;
  for (int i = 0; i < 50; ++i)
    scans.push_back(
        bench::time_ms([] { (void)directs::scan_direct_messages(directs::kMaxAge, directs::kMaxMessages); }));
  bench::report("direct_messages, 500 unchanged transcripts", scans);

  fs::remove_all(root);
  return 0;
}

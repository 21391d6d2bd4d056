// Language servers: framing throughput and memory with large bodies, the
// time until a server is ready (start and "initialize"), and a 5 MiB
// whole-text change sent to the scripted server until its diagnostics come
// back. Prints median and p95 of each.
//
//   lsp_bench [runs]
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "features/lsp/framing.hpp"
#include "features/lsp/links.hpp"
#include "features/lsp/manager.hpp"

using namespace ondrel;
using namespace ondrel::lsp;
namespace fs = std::filesystem;

namespace {

// Frames `count` bodies of `size` bytes through a pipe and reads them back.
double framing_mb_per_s(size_t size, size_t count) {
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  // One framed message is built ahead and sent again for each body, so building it is not part of
  // the measured time.
  std::string framed = frame_lsp_message(std::string(size, 'x'));
  // The writer needs its own thread: a pipe holds a limited amount, and writing everything before
  // reading would block for good once it is full.
  std::thread writer([&] {
    for (size_t i = 0; i < count; ++i) {
      size_t done = 0;
      // A write to a pipe may take fewer bytes than asked, so the rest is sent from where the last
      // write ended.
      while (done < framed.size()) {
        ssize_t n = ::write(fds[1], framed.data() + done, framed.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
    ::close(fds[1]);
  });
  FdReader reader(fds[0]);
  size_t got = 0;
  // The loop ends when no further message can be read, which happens once the writer has closed
  // its end of the pipe.
  double ms = bench::time_ms([&] {
    while (auto body = read_lsp_message(reader)) got += body->size();
  });
  // The writer is joined before the read end is closed, since a write to a pipe without a reader
  // raises SIGPIPE.
  writer.join();
  ::close(fds[0]);
  // Body bytes are counted without their headers: 256 MiB read in 500 ms gives 512 MiB/s.
  return static_cast<double>(got) / (1 << 20) / (ms / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  // At least five runs are made: an argument of 2, or one that is not a number and so reads as 0,
  // gives 5. Without an argument there are 9.
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 9;
  for (size_t size : {size_t(1) << 10, size_t(1) << 20, size_t(16) << 20}) {
    // Each size moves 256 MiB in total: 262,144 bodies of 1 KiB, 256 of 1 MiB or 16 of 16 MiB.
    size_t count = std::max<size_t>(4, (256u << 20) / size);
    // The sizes go upwards because the peak does not fall again: a small size run after a large
    // one would show no growth.
    long before = bench::peak_rss_kib();
    double rate = framing_mb_per_s(size, count);
    std::printf("framing, %zu bodies of %zu KiB: %.0f MiB/s, peak RSS +%ld KiB\n", count, size >> 10, rate,
                bench::peak_rss_kib() - before);
  }

  const fs::path server = fs::path(ONDREL_SOURCE_DIR) / "standins" / "rust-analyzer" / "rust-analyzer";
  // mkdtemp writes the chosen name over the X characters, so the template must be a writable
  // array.
  char tmpl[] = "/tmp/lsp-bench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  ServerSpec spec{"rust", server.string(), {}, {{"rs", "rust", "Rust"}}};
  std::vector<double> ready, change;
  const std::string big(5u << 20, 'a');
  for (int i = 0; i < runs; ++i) {
    // These are declared ahead of the server because its sink holds references to them, and the
    // sink runs while this thread waits.
    std::mutex mu;
    std::condition_variable cv;
    int published = 0;
    auto s = std::make_shared<LspServer>();
    ready.push_back(bench::time_ms([&] {
      auto started = start_local_server(root, spec);
      if (!started) return;
      s->key = {"", root, "rust"};
      s->root = root;
      s->link = std::move(started->link);
      // The sink counts messages without looking at them; the waits below rely on that count
      // alone.
      s->sink = [&](std::string_view, const Json&) {
        std::lock_guard lk(mu);
        ++published;
        cv.notify_all();
      };
      // Reading starts after the key, link and sink are in place, so no message arrives at a
      // half-filled server, and before the request, whose answer comes in through the reader.
      started->reader->start(s);
      (void)lsp_request(*s, "initialize", initialize_params(root), 60);
    }));
    std::string uri = path_to_uri(root + "/big.rs");
    Json open = {{"textDocument", {{"uri", uri}, {"languageId", "rust"}, {"version", 1}, {"text", "fn a"}}}};
    (void)lsp_notify(*s->link, "textDocument/didOpen", open);
    {
      std::unique_lock lk(mu);
      // Waiting for the first publication keeps the answer to the opening out of the timed change.
      // After 60 seconds the run goes on regardless.
      cv.wait_for(lk, std::chrono::seconds(60), [&] { return published >= 1; });
    }
    // The time covers building the 5 MiB parameters, sending them and waiting. A change without a
    // range replaces the whole text.
    change.push_back(bench::time_ms([&] {
      Json params = {{"textDocument", {{"uri", uri}, {"version", 2}}},
                     {"contentChanges", Json::array({{{"text", big}}})}};
      (void)lsp_notify(*s->link, "textDocument/didChange", params);
      std::unique_lock lk(mu);
      // The count is tested before sleeping, so a publication that came in ahead of this wait is
      // not missed. A timeout is recorded as a run of about 60,000 ms.
      cv.wait_for(lk, std::chrono::seconds(60), [&] { return published >= 2; });
    }));
    shutdown_server(s);
  }
  bench::report("start to ready (scripted server, python3)", ready);
  bench::report("5 MiB didChange to its diagnostics", change);
  fs::remove_all(root);
}

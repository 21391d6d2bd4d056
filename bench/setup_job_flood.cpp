// A set-up job that prints 2 million lines: the runner's CPU time, the
// events per second it hands on, its memory while the flood lasts, and how
// long a cancel takes to be heard while output never pauses.
//
//   ninja -C build setup_job_flood && build/setup_job_flood
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "features/remote_setup/jobs.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  std::atomic<uint64_t> events{0};
  std::atomic<uint64_t> bytes{0};
  // The application's emitter turns each record into JSON; so does this one.
  ondrel::SetupEmitter emit = [&](const ondrel::SetupProgress& p) {
    bytes += p.to_json().dump().size();
    ++events;
  };

  std::atomic<bool> sampling{true};
  long rss_start = rss_kib(), rss_max = rss_start;
  std::thread sampler([&] {
    while (sampling) {
      rss_max = std::max(rss_max, rss_kib());
      std::this_thread::sleep_for(50ms);
    }
  });

  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  auto out = ondrel::setup_run_with_progress(emit, std::nullopt, "bench-lines",
                                             ondrel::process::Command::argv("bash", {"-s"}), "seq 1 2000000", 600s);
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpu_seconds() - cpu0;
  std::printf("2,000,000 lines: %s, %.2f s wall, runner CPU %.2f s, %.0f events/s, %.1f MB of event JSON\n",
              out ? "finished" : out.error().sentence.c_str(), wall, cpu, static_cast<double>(events) / wall,
              static_cast<double>(bytes) / 1e6);
  std::printf("memory (RSS): %ld KiB at the start, at most %ld KiB during the run\n", rss_start, rss_max);

  events = 0;
  auto flood = std::async(std::launch::async, [&] {
    return ondrel::setup_run_with_progress(emit, std::nullopt, "bench-cancel",
                                           ondrel::process::Command::argv("bash", {"-s"}), "yes", 600s);
  });
  while (events < 100000) std::this_thread::sleep_for(10ms);
  auto asked = Clock::now();
  ondrel::cancel_setup_job("bench-cancel");
  auto cancelled = flood.get();
  double latency = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
  sampling = false;
  sampler.join();
  std::printf("cancel under the flood: answered in %.0f ms (%s)\n", latency,
              cancelled ? "not cancelled" : cancelled.error().sentence.c_str());
  std::printf("memory (RSS): at most %ld KiB over both runs\n", rss_max);
  return 0;
}

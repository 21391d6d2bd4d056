// Keeper benchmark: output throughput of a program's terminal read through
// its keeper against the same terminal read in this process, in the same
// run (target ratio >= 0.9), and the time to attach 20 kept sessions again
// after a restart. The program starts copies of itself as the keepers.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "features/terminals/keeper/keeper_client.hpp"
#include "features/terminals/keeper/keeper_process.hpp"
#include "features/terminals/keeper/probes.hpp"
#include "features/terminals/pty/terminal.hpp"

using namespace ondrel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr size_t kBytes = 200u << 20;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Reads until the end of the stream; the bytes read.
size_t drain(int fd) {
  std::vector<char> buf(65536);
  size_t total = 0;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return total;
    total += static_cast<size_t>(n);
  }
}

std::vector<std::string> flood() {
  return {"/bin/sh", "-c", "stty raw -echo; head -c " + std::to_string(kBytes) + " /dev/zero"};
}

double in_app_rate() {
  TerminalLaunch l;
  l.argv = flood();
  l.cwd = "/";
  auto t = spawn_session_terminal(l);
  if (!t) return 0;
  auto start = Clock::now();
  size_t got = drain(t->master.get());
  double rate = static_cast<double>(got) / seconds_since(start) / 1e6;
  ::waitpid(t->child, nullptr, 0);
  return rate;
}

double keeper_rate(const fs::path& kept, const std::string& exe, int run) {
  keeper::Spec spec{"bench-flood-" + std::to_string(run), flood(), "/", {}, 80, 24, 0};
  auto k = keeper::start_keeper(kept, spec, exe, keeper::keeper_command);
  if (!k) {
    std::fprintf(stderr, "keeper: %s\n", k.error().c_str());
    return 0;
  }
  auto start = Clock::now();
  size_t got = drain(k->socket.get());
  double secs = seconds_since(start);
  if (got < kBytes) std::fprintf(stderr, "keeper run %d: %zu of %zu bytes arrived\n", run, got, kBytes);
  return static_cast<double>(got) / secs / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "keeper")
    return keeper::keeper_main(std::vector<std::string>(argv + 2, argv + argc));
  const fs::path data = fs::temp_directory_path() / ("kb-" + std::to_string(::getpid()));
  const fs::path kept = data / "kept";
  fs::create_directories(data);
  int lock = ::open((data / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ::flock(lock, LOCK_EX | LOCK_NB);
  const std::string exe = *keeper::exe_path_of(::getpid());

  std::vector<double> app, kept_rates;
  for (int run = 0; run < 5; ++run) {
    app.push_back(in_app_rate());
    kept_rates.push_back(keeper_rate(kept, exe, run));
  }
  const double a = median(app), k = median(kept_rates);
  std::printf("keeper throughput (%zu MB, medians of 5, taken alternately): in the app %.0f MB/s, through a keeper "
              "%.0f MB/s, ratio %.2f (target >= 0.9)\n",
              kBytes >> 20, a, k, a > 0 ? k / a : 0.0);

  // 20 kept sessions, let go as at a quit, then attached again.
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back("bench-kept-" + std::to_string(i));
    keeper::Spec spec{ids.back(), {"/bin/sh", "-c", "seq 1 2000; exec sleep 600"}, "/", {}, 80, 24, 0};
    auto s = keeper::start_keeper(kept, spec, exe, keeper::keeper_command);
    if (!s) {
      std::fprintf(stderr, "keeper: %s\n", s.error().c_str());
      return 1;
    }
  }
  std::vector<double> each;
  auto all = Clock::now();
  std::vector<UniqueFd> held;
  for (const auto& id : ids) {
    auto t = Clock::now();
    auto a2 = keeper::attach_keeper(kept, id);
    each.push_back(seconds_since(t) * 1000);
    if (auto* at = std::get_if<keeper::Attached>(&a2)) held.push_back(std::move(at->socket));
  }
  double total = seconds_since(all) * 1000;
  std::printf("re-attach of 20 kept sessions: %zu attached, %.1f ms in all, median %.2f ms, slowest %.2f ms\n",
              held.size(), total, median(each), *std::max_element(each.begin(), each.end()));
  for (const auto& id : ids) keeper::stop_keeper_session(kept, id);
  held.clear();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::error_code ec;
  fs::remove_all(data, ec);
  return 0;
}

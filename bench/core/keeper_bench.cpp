// Keeper benchmark: the keeper program's start time and peak memory against
// `/bin/true` and against a keeper run by a program linked as the
// application is (this one, with the toolkit's libraries, in its keeper
// mode), in the same run; output throughput of a program's terminal read
// through its keeper against the same terminal read in this process (target
// ratio >= 0.9) with the keeper's CPU per MB; and the time to attach 20 kept
// sessions again after a restart. The keepers are the keeper program beside
// this one (build/ondrel-keeper), or copies of this program in keeper mode.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "features/terminals/keeper/keeper_client.hpp"
#include "features/terminals/keeper/keeper_process.hpp"
#include "features/terminals/keeper/probes.hpp"
#include "features/terminals/pty/terminal.hpp"

extern char** environ;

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

std::vector<std::string> flood(bool stay = false) {
  return {"/bin/sh", "-c",
          "stty raw -echo; head -c " + std::to_string(kBytes) + " /dev/zero" + (stay ? "; exec sleep 600" : "")};
}

// Reads exactly `want` bytes (or to the end of the stream).
size_t drain_exactly(int fd, size_t want) {
  std::vector<char> buf(65536);
  size_t total = 0;
  while (total < want) {
    ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), want - total));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  return total;
}

// A process's user and system CPU time in seconds, from /proc/<pid>/stat.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string x; fields >> x;) f.push_back(x);
  if (f.size() < 13) return 0;
  return static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The peak resident memory of a running process in KiB (VmHWM).
long peak_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

struct Run {
  double ms = 0;
  long peak_kib = 0;
  long program_peak_kib = 0;  // the session's program, /bin/sleep: the floor
};

// Spawns the command and waits for it; the time it took.
Run run_to_end(const std::vector<std::string>& cmd) {
  std::vector<char*> argv;
  for (auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
  auto start = Clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return {};
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {seconds_since(start) * 1000};
}

double median(std::vector<double> v);

template <class F>
double median_of(int n, F&& f) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(f());
  return median(v);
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

struct Flood {
  double rate = 0;           // MB/s
  double cpu_ms_per_mb = 0;  // the keeper's CPU
};

Flood keeper_rate(const fs::path& kept, const std::string& exe, int run, const keeper::CommandBuilder& builder) {
  keeper::Spec spec{"bench-flood-" + std::to_string(run), flood(true), "/", {}, 80, 24, 0};
  auto k = keeper::start_keeper(kept, spec, exe, builder);
  if (!k) {
    std::fprintf(stderr, "keeper: %s\n", k.error().sentence.c_str());
    return {};
  }
  const double cpu0 = cpu_seconds(k->keeper);
  auto start = Clock::now();
  size_t got = drain_exactly(k->socket.get(), kBytes);
  double secs = seconds_since(start);
  const double cpu = cpu_seconds(k->keeper) - cpu0;
  if (got < kBytes) std::fprintf(stderr, "keeper run %d: %zu of %zu bytes arrived\n", run, got, kBytes);
  keeper::send_stop_frame(std::move(k->socket));
  const double mb = static_cast<double>(got) / 1e6;
  return {mb / secs, mb > 0 ? cpu * 1000 / mb : 0};
}

// A keeper's start: from the spawn to its session's program running and the
// keeper's answer read, and the keeper's peak memory then.
Run keeper_start(const fs::path& kept, const std::string& exe, const keeper::CommandBuilder& builder, int run) {
  keeper::Spec spec{"bench-start-" + std::to_string(run), {"/bin/sleep", "600"}, "/", {}, 80, 24, 0};
  auto start = Clock::now();
  auto k = keeper::start_keeper(kept, spec, exe, builder);
  if (!k) {
    std::fprintf(stderr, "keeper: %s\n", k.error().sentence.c_str());
    return {};
  }
  Run r{seconds_since(start) * 1000, peak_kib(k->keeper), peak_kib(static_cast<pid_t>(k->meta.child))};
  keeper::send_stop_frame(std::move(k->socket));
  return r;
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
  const std::string program = keeper::keeper_program_beside(exe);
  if (::access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no keeper program at %s (build the ondrel-keeper target)\n", program.c_str());
    return 1;
  }

  // Start alone: the program loaded, its arguments refused, ended; 21 of
  // each, taken in turns.
  std::vector<double> floor_ms, small_ms, mode_ms;
  for (int i = 0; i < 21; ++i) {
    floor_ms.push_back(run_to_end({"/bin/true"}).ms);
    small_ms.push_back(run_to_end({program}).ms);
    mode_ms.push_back(run_to_end({exe, "keeper"}).ms);
  }
  std::printf(
      "keeper start alone (medians of 21, in turns): /bin/true %.2f ms; keeper program %.2f ms; the keeper mode "
      "of a program linked as the application %.2f ms\n",
      median(floor_ms), median(small_ms), median(mode_ms));
  // A session's start through its keeper, to the keeper's answer, and the
  // keeper's peak memory then against its session's program (/bin/sleep).
  // And the keeper program's start with a keeper waiting ahead, as the
  // application keeps one.
  std::vector<double> s_small, s_mode, s_spare, p_small, p_mode, p_floor;
  for (int i = 0; i < 11; ++i) {
    auto a = keeper_start(kept, exe, keeper::keeper_program_command, 3 * i);
    auto b = keeper_start(kept, exe, keeper::keeper_command, 3 * i + 1);
    s_small.push_back(a.ms), p_small.push_back(static_cast<double>(a.peak_kib));
    s_mode.push_back(b.ms), p_mode.push_back(static_cast<double>(b.peak_kib));
    p_floor.push_back(static_cast<double>(a.program_peak_kib));
    keeper::keep_spare_keeper(kept, exe, keeper::keeper_program_command);
    for (auto until = Clock::now() + std::chrono::seconds(10); !keeper::spare_keeper_pid() && Clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s_spare.push_back(keeper_start(kept, exe, keeper::keeper_program_command, 3 * i + 2).ms);
    keeper::end_spare_keeper();
  }
  std::printf(
      "session start through its keeper (medians of 11, in turns): keeper program %.2f ms, keeper peak %.2f MiB; "
      "keeper mode %.2f ms, keeper peak %.2f MiB; the session's /bin/sleep peak %.2f MiB; with a keeper waiting "
      "ahead %.2f ms (%.2f of the keeper program's start)\n",
      median(s_small), median(p_small) / 1024, median(s_mode), median(p_mode) / 1024, median(p_floor) / 1024,
      median(s_spare), median(s_spare) / median(s_small));

  std::vector<double> app, kept_rates, kept_cpu, mode_rates, mode_cpu;
  for (int run = 0; run < 5; ++run) {
    app.push_back(in_app_rate());
    auto f = keeper_rate(kept, exe, 2 * run, keeper::keeper_program_command);
    kept_rates.push_back(f.rate), kept_cpu.push_back(f.cpu_ms_per_mb);
    auto g = keeper_rate(kept, exe, 2 * run + 1, keeper::keeper_command);
    mode_rates.push_back(g.rate), mode_cpu.push_back(g.cpu_ms_per_mb);
  }
  const double a = median(app), k = median(kept_rates), m = median(mode_rates);
  std::printf(
      "keeper throughput (%zu MB, medians of 5, taken in turns): in the app %.0f MB/s; through the keeper "
      "program %.0f MB/s, ratio %.2f (target >= 0.9), its CPU %.2f ms per MB (%.2f cores at that rate); through "
      "the keeper mode %.0f MB/s, its CPU %.2f ms per MB\n",
      kBytes >> 20, a, k, a > 0 ? k / a : 0.0, median(kept_cpu), median(kept_cpu) * k / 1000, m, median(mode_cpu));

  // 20 kept sessions, let go as at a quit, then attached again.
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back("bench-kept-" + std::to_string(i));
    keeper::Spec spec{ids.back(), {"/bin/sh", "-c", "seq 1 2000; exec sleep 600"}, "/", {}, 80, 24, 0};
    auto s = keeper::start_keeper(kept, spec, exe, keeper::keeper_program_command);
    if (!s) {
      std::fprintf(stderr, "keeper: %s\n", s.error().sentence.c_str());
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

// 100 MB through an agent's terminal: the companion stand-in runs the
// command and streams its output as client-call lines, the terminal's
// reader keeps the newest 1 MiB. Measures the core's throughput (create to
// the published exit), the resident memory the terminal adds, and the same
// volume as many short lines (trimming must stay linear).
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "features/acp/agent_requests.hpp"
#include "features/acp/terminals.hpp"

using namespace ondrel;
using namespace ondrel::acp;
using Clock = std::chrono::steady_clock;

namespace {

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

void run(const std::string& standin, const std::string& folder, const char* what, const std::string& command) {
  auto session = std::make_shared<AcpSession>();
  int fds[2];
  if (::pipe(fds) != 0) return;
  UniqueFd answers(fds[0]);
  session->agent_input.reset(fds[1]);
  session->ws_session = "bench";
  session->agent = "gemini";
  session->cwd = folder;
  session->project_root = folder;
  session->agent_session_id = "s";
  session->companion_program = standin;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  size_t events = 0;
  session->emit = [&](std::string_view name, const Json& p) {
    std::lock_guard lk(mu);
    if (name == "acp-terminal") ++events;
    if (name == "acp-terminal" && p.value("exited", false)) ended = true;
    cv.notify_all();
  };
  // The answers go nowhere; a thread drains them so the pipe never fills.
  std::thread drain([fd = answers.get()] {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  const long rss_before = status_kib("VmRSS:");
  const auto t0 = Clock::now();
  handle_agent_request(session, 1, "terminal/create", Json{{"command", command}});
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return ended; });
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  auto terminal = session->terminals.begin()->second;
  std::printf("%-34s %7.1f MB/s  %6.2f s  %zu events  kept %zu bytes  RSS +%ld KiB (peak %ld KiB)\n", what, 100.0 / s,
              s, events, terminal_text(*terminal).size(), status_kib("VmRSS:") - rss_before, status_kib("VmHWM:"));
  kill_session_terminals(*session);
  session->agent_input.reset();
  drain.join();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string build = argc > 1 ? argv[1] : ".";
  const std::string standin = build + "/standins/ondrel/ondrel";
  const std::string folder = std::filesystem::temp_directory_path() /
                             ("acp-terminal-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  ::setenv("ONDREL_DATA_DIR", folder.c_str(), 1);
  std::printf("100 MB through a client-call terminal, 1 MiB kept\n");
  run(standin, folder, "big chunks (head -c of zeros)", "head -c 100000000 /dev/zero | tr '\\0' a");
  run(standin, folder, "short lines (yes, 2 bytes each)", "yes | head -c 100000000");
  std::filesystem::remove_all(folder);
}

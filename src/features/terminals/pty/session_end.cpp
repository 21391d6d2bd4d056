#include "features/terminals/pty/session_end.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ondrel {

namespace {

// The start of a small /proc file, or nothing.
std::string read_proc_file(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  while (out.size() < 16384) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The processes of the session that `leader` leads, the leader included;
// those that ended and wait to be reaped are left out. None without /proc.
std::optional<std::vector<pid_t>> session_members(pid_t leader) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return std::nullopt;
  std::vector<pid_t> out;
  while (dirent* e = ::readdir(proc.get())) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string stat = read_proc_file("/proc/" + std::string(e->d_name) + "/stat");
    // After the program's name in parentheses: state, parent, group, session.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0, group = 0, session = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld", &state, &parent, &group, &session) != 4) continue;
    if (session == leader && state != 'Z' && state != 'X') out.push_back(static_cast<pid_t>(pid));
  }
  return out;
}

bool ignores_hangup(pid_t pid) {
  const std::string status = read_proc_file("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("\nSigIgn:");
  if (at == std::string::npos) return false;
  const unsigned long long ignored = std::strtoull(status.c_str() + at + 8, nullptr, 16);
  return (ignored >> (SIGHUP - 1)) & 1;
}

// What is to be killed should it outlast the hang-up.
std::vector<pid_t> still_to_end(pid_t leader) {
  std::vector<pid_t> out;
  for (pid_t p : session_members(leader).value_or(std::vector<pid_t>{}))
    if (p == leader || !ignores_hangup(p)) out.push_back(p);
  return out;
}

}  // namespace

void end_terminal_session(pid_t leader, std::chrono::milliseconds grace) {
  if (leader < 2) return;
  // Each process is hung up here, once: a shell hung up twice at nearly the
  // same moment ends at once without passing the hang-up on to its jobs,
  // and a job in a group of its own would get it from nobody else.
  auto members = session_members(leader);
  if (!members) ::kill(-leader, SIGHUP);  // without /proc, at least its group
  for (pid_t p : members.value_or(std::vector<pid_t>{})) {
    ::kill(p, SIGHUP);
    ::kill(p, SIGCONT);  // a stopped job ends on the hang-up only once it runs
  }
  const auto until = std::chrono::steady_clock::now() + grace;
  auto left = still_to_end(leader);
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = still_to_end(leader);
  }
  for (pid_t p : left) ::kill(p, SIGKILL);
}

}  // namespace ondrel

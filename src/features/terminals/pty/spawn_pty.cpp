// Starting a program in a new pseudo-terminal: the part of the terminals
// that the keeper program needs too, kept apart from the application's
// session table so the keeper links without it.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/process.hpp"
#include "features/terminals/pty/terminal.hpp"

extern char** environ;

namespace ondrel {

namespace {

// The child side between fork and exec: only calls that are safe there.
[[noreturn]] void exec_child(int slave, int master, int report, const char* cwd, const char* path, char** argv,
                             char** envp) {
  ::setsid();
  ::ioctl(slave, TIOCSCTTY, 0);
  ::dup2(slave, 0);
  ::dup2(slave, 1);
  ::dup2(slave, 2);
  if (slave > 2) ::close(slave);
  ::close(master);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
#ifdef SYS_close_range
  ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
  int e = 0;
  if (::chdir(cwd) != 0) {
    e = errno;
  } else {
    ::execve(path, argv, envp);
    e = errno;
  }
  [[maybe_unused]] auto r = ::write(report, &e, sizeof e);
  ::_exit(127);
}

Failure spawn_failure(int err) { return system_failure(err, "spawn: " + std::string(std::strerror(err))); }

}  // namespace

std::expected<SpawnedTerminal, Failure> open_app_pty(const TerminalLaunch& l, uint16_t cols, uint16_t rows) {
  winsize ws{};
  ws.ws_row = std::max<uint16_t>(rows, 2);
  ws.ws_col = std::max<uint16_t>(cols, 10);
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
    return std::unexpected(system_failure(errno, "openpty: " + std::string(std::strerror(errno))));
  UniqueFd m(master), s(slave);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  if (l.argv.empty()) return std::unexpected("empty command");

  // Everything the child needs is built before the fork.
  std::vector<std::string> env = terminal_environment(l.env);
  std::string path = process::resolve_program(l.argv[0], env);
  std::vector<char*> argv, envp;
  for (const auto& a : l.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(spawn_failure(errno));
  UniqueFd report_read(report[0]), report_write(report[1]);
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(spawn_failure(errno));
  if (pid == 0) exec_child(slave, master, report[1], l.cwd.c_str(), path.c_str(), argv.data(), envp.data());
  report_write.reset();
  s.reset();
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(spawn_failure(child_errno));
  }
  return SpawnedTerminal{std::move(m), pid};
}

bool is_stripped_terminal_var(std::string_view name) {
  if (name.starts_with("CLAUDE_")) return name != "CLAUDE_CONFIG_DIR";
  static constexpr std::string_view kOurs[] = {"CLAUDECODE",     "ONDREL_AGENT",      "ONDREL_ACTIVE",
                                               "ONDREL_WRAPPED", "ONDREL_EXEC_DEPTH", "ONDREL_SESSION_ID"};
  return std::find(std::begin(kOurs), std::end(kOurs), name) != std::end(kOurs);
}

std::vector<std::string> terminal_environment(const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> out;
  auto name_of = [](std::string_view e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!is_stripped_terminal_var(name_of(entry))) out.emplace_back(entry);
  }
  for (const auto& [name, value] : env) {
    std::erase_if(out, [&](const std::string& e) { return name_of(e) == name; });
    out.push_back(name + "=" + value);
  }
  return out;
}

std::expected<SpawnedTerminal, Failure> spawn_session_terminal(const TerminalLaunch& launch) {
  return open_app_pty(launch, launch.cols, launch.rows);
}

}  // namespace ondrel

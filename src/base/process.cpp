#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

#include "base/failure.hpp"
#include "base/named_thread.hpp"
#include "base/text.hpp"

namespace ondrel::process {

namespace {

using Clock = std::chrono::steady_clock;

// How a system error is worded: the system's sentence alone, or with its
// number (os_error_text).
using ErrorText = std::string (*)(int);

std::string errno_text(int err) { return std::strerror(err); }

Failure errno_failure(int err, ErrorText text = errno_text) { return system_failure(err, text(err)); }

// A write to a pipe whose reader is gone must fail with EPIPE, not end the
// application; children get the default action back (see spawn).
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.exited = true;
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  return s;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

void set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace

// ---------------------------------------------------------------- Command

Command Command::argv(std::string program, std::vector<std::string> args) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

Command Command::shell(std::string line) { return argv("/bin/sh", {"-c", std::move(line)}); }

Command& Command::env(std::string name, std::string value) {
  set_env.emplace_back(std::move(name), std::move(value));
  return *this;
}

Command& Command::unset(std::string name) {
  unset_env.push_back(std::move(name));
  return *this;
}

Command& Command::in(std::string folder) {
  cwd = std::move(folder);
  return *this;
}

std::vector<std::string> Command::environment() const {
  std::vector<std::string> out;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto drop = [&](std::string_view name) {
    std::erase_if(out, [&](const std::string& e) { return name_of(e) == name; });
  };
  if (!clear_env)
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  for (const auto& name : unset_env) drop(name);
  for (const auto& [name, value] : set_env) {
    drop(name);
    out.push_back(name + "=" + value);
  }
  return out;
}

std::string resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty() || program.find('/') != std::string::npos) return program;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env)
    if (e.starts_with("PATH=")) path = e.substr(5);
  size_t start = 0;
  // A file of that name that may not be run: its start fails as the system
  // says (EACCES), as a search by the shell would.
  std::string denied;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate = end > start ? path.substr(start, end - start) : std::string(1, '.');
    candidate.append("/").append(program);
    if (is_executable_file(candidate)) return candidate;
    struct stat st{};
    if (denied.empty() && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) denied = candidate;
    start = end + 1;
  }
  // Not found: no start finds an empty name (ENOENT). The bare name itself
  // would be taken as a file in the child's working folder.
  return denied;
}

std::string shell_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::vector<std::string> exit_status_command(int status) { return {"/bin/sh", "-c", "exit " + std::to_string(status)}; }

// ---------------------------------------------------------------- Child

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      ask_errno_(o.ask_errno_),
      status_(std::move(o.status_)),
      pidfd_(std::move(o.pidfd_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !status_) detach();
    pid_ = std::exchange(o.pid_, -1);
    ask_errno_ = o.ask_errno_;
    status_ = std::move(o.status_);
    pidfd_ = std::move(o.pidfd_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !status_) detach();
}

std::expected<std::optional<ExitStatus>, Failure> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(Failure("no child process"));
  int raw = 0;
  pid_t r;
  do r = ::waitpid(pid_, &raw, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    ask_errno_ = errno;
    return std::unexpected(errno_failure(ask_errno_));
  }
  if (r == 0) return std::optional<ExitStatus>{};
  status_ = decode_status(raw);
  pidfd_.reset();
  return status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto s = try_wait();
    if (!s) return std::nullopt;
    if (*s) return **s;
    auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
    }
  }
}

std::expected<ExitStatus, Failure> Child::wait_checked() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(Failure("no child process"));
  int raw = 0;
  pid_t r;
  do r = ::waitpid(pid_, &raw, 0);
  while (r < 0 && errno == EINTR);
  const int err = errno;
  status_ = r == pid_ ? decode_status(raw) : ExitStatus{};
  pidfd_.reset();
  if (r != pid_) {
    ask_errno_ = err;
    return std::unexpected(errno_failure(err));
  }
  return *status_;
}

ExitStatus Child::wait() { return wait_checked().value_or(ExitStatus{}); }

void Child::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

void Child::kill_group(int sig) {
  if (pid_ <= 0 || status_) return;
  // The child leads its own group; the group may outlive it, so the group id
  // is used even when the child itself is already a zombie. A kill also goes
  // to the child itself, which may have left that group.
  if (::kill(-pid_, sig) != 0 || sig == SIGKILL) ::kill(pid_, sig);
}

void Child::detach() {
  if (pid_ <= 0 || status_) return;
  pid_t pid = std::exchange(pid_, -1);
  pidfd_.reset();
  (void)start_named_thread("reap", [pid] {
    int raw;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
  });
}

namespace {

// A command's arguments and environment as exec takes them; the strings
// live as long as the vectors pointing into them.
struct ExecVectors {
  explicit ExecVectors(const Command& cmd) : env(cmd.environment()), arg0(cmd.program), args(cmd.args) {
    argv.push_back(arg0.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;
  std::vector<std::string> env;
  std::string arg0;
  std::vector<std::string> args;
  std::vector<char*> argv, envp;
};

// Every child starts here: the file actions the caller set up for the three
// standard streams, then nothing else of ours (whatever its close-on-exec
// flag), the working folder, a clean signal state and a process group (or a
// session) of its own, or the existing group `join`. The error is the
// system's text with its code; a name or folder that is not there says
// which.
std::expected<pid_t, Failure> start_child(const Command& cmd, posix_spawn_file_actions_t* fa, bool new_session,
                                          pid_t join = 0, ErrorText text = errno_text) {
  ignore_sigpipe_once();
  ExecVectors exec(cmd);
  std::string program = resolve_program(cmd.program, exec.env);
  auto& argv = exec.argv;
  auto& envp = exec.envp;

  posix_spawn_file_actions_addclosefrom_np(fa, 3);
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(fa, cmd.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    posix_spawnattr_setpgroup(&attr, join);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc == ENOENT) {
    struct stat st{};
    const bool no_folder = cmd.cwd && (::stat(cmd.cwd->c_str(), &st) != 0 || !S_ISDIR(st.st_mode));
    return std::unexpected(Failure(no_folder ? ErrorCode::no_folder : ErrorCode::not_installed, text(rc)));
  }
  if (rc != 0) return std::unexpected(errno_failure(rc, text));
  return pid;
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

}  // namespace

// What of a Child only this file sets or reads.
struct ChildAccess {
  static Child started(pid_t pid, UniqueFd (&ends)[3]) {
    Child child;
    child.pid_ = pid;
    child.pidfd_.reset(open_pidfd(pid));
    child.in_ = std::move(ends[0]);
    child.out_ = std::move(ends[1]);
    child.err_ = std::move(ends[2]);
    return child;
  }
  static int ask_errno(const Child& child) { return child.ask_errno_; }
};

namespace {

std::expected<Child, Failure> spawn_worded(const Command& cmd, Stdio in, Stdio out, Stdio err, ErrorText text) {
  FileActions actions;
  posix_spawn_file_actions_t* fa = &actions.fa;

  // Parent ends are kept; child ends are closed once the child has them.
  UniqueFd parent_end[3], child_end[3];
  const Stdio modes[3] = {in, out, err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Pipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno_failure(errno, text));
      // For stdin the child reads (p[0]); for output streams it writes (p[1]).
      if (i == 0) {
        child_end[i].reset(p[0]);
        parent_end[i].reset(p[1]);
      } else {
        child_end[i].reset(p[1]);
        parent_end[i].reset(p[0]);
      }
      posix_spawn_file_actions_adddup2(fa, child_end[i].get(), i);
    } else if (modes[i] == Stdio::Null) {
      posix_spawn_file_actions_addopen(fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  auto pid = TRY(start_child(cmd, fa, false, 0, text));
  return ChildAccess::started(pid, parent_end);
}

}  // namespace

std::expected<Child, Failure> spawn(const Command& cmd, Stdio in, Stdio out, Stdio err) {
  return spawn_worded(cmd, in, out, err, errno_text);
}

std::expected<GroupGuard, Failure> guard_group(const Child& child) {
  if (child.pid_ <= 0 || child.status_) return std::unexpected(Failure("no child process"));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno_failure(errno));
  UniqueFd watched(p[0]);
  GroupGuard guard;
  guard.held_.reset(p[1]);
  FileActions actions;
  posix_spawn_file_actions_adddup2(&actions.fa, watched.get(), 0);
  posix_spawn_file_actions_addopen(&actions.fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions.fa, 2, "/dev/null", O_WRONLY, 0);
  // Nothing is ever written to the pipe: the read ends when the last holder
  // of its other end has gone. A program that ends when its input closes
  // has a second to do so; the watcher outlives the group's SIGTERM.
  const Command watch = Command::shell("trap '' TERM; read -r line; sleep 1; kill -TERM 0; sleep 1; kill -KILL 0");
  guard.watcher_.pid_ = TRY(start_child(watch, &actions.fa, false, child.pid_));
  return guard;
}

namespace {

// Puts `fd` at `target` in a child between fork and exec.
bool move_fd(int fd, int target) { return fd == target || ::dup2(fd, target) == target; }

bool null_at(int target, int flags) {
  int fd = ::open("/dev/null", flags);
  if (fd < 0) return false;
  bool ok = move_fd(fd, target);
  if (fd != target) ::close(fd);
  return ok;
}

void close_between(int from, int to) {
  if (from <= to) ::close_range(static_cast<unsigned>(from), static_cast<unsigned>(to), 0);
}

}  // namespace

// spawn_detached for a program given as an open file: posix_spawn takes a
// name only, so the child is forked and runs the file with fexecve. Between
// the fork and the exec the child makes only calls that are safe in the
// copy of a threaded process.
std::expected<pid_t, Failure> spawn_detached_file(const Command& cmd, const DetachedOptions& opts, int exec_fd) {
  ignore_sigpipe_once();
  ExecVectors exec(cmd);
  auto& argv = exec.argv;
  auto& envp = exec.envp;
  const char* cwd = cmd.cwd ? cmd.cwd->c_str() : nullptr;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno_failure(errno));
  UniqueFd report_read(report[0]);
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Held open (close-on-exec) above the standard streams.
    const int program = ::fcntl(exec_fd, F_DUPFD_CLOEXEC, 3);
    const int told = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    int err = 0;
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction dfl{};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
    if (program < 0 || told < 0) err = errno;
    else if (opts.new_session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) err = errno;
    else if (!(opts.stdin_fd >= 0 ? move_fd(opts.stdin_fd, 0) : null_at(0, O_RDONLY))) err = errno;
    else if (!null_at(1, O_WRONLY)) err = errno;
    else if (!(opts.stderr_fd >= 0 ? move_fd(opts.stderr_fd, 2) : null_at(2, O_WRONLY))) err = errno;
    else if (cwd && ::chdir(cwd) != 0) err = errno;
    if (!err) {
      const int low = program < told ? program : told, high = program < told ? told : program;
      close_between(3, low - 1);
      close_between(low + 1, high - 1);
      ::close_range(static_cast<unsigned>(high) + 1, ~0U, 0);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::fexecve(program, argv.data(), envp.data());
      err = errno;
    }
    (void)!::write(told >= 0 ? told : report[1], &err, sizeof err);
    ::_exit(127);
  }
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(report[1]);
  if (pid < 0) return std::unexpected(errno_failure(fork_err));
  int child_err = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_failure(child_err));
  }
  return pid;
}

std::expected<pid_t, Failure> spawn_detached(const Command& cmd, const DetachedOptions& opts) {
  FileActions actions;
  posix_spawn_file_actions_t* fa = &actions.fa;
  if (opts.stdin_fd >= 0) posix_spawn_file_actions_adddup2(fa, opts.stdin_fd, 0);
  else posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
  if (opts.stderr_fd >= 0) posix_spawn_file_actions_adddup2(fa, opts.stderr_fd, 2);
  else posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
  return start_child(cmd, fa, opts.new_session);
}

// ---------------------------------------------------------------- run

namespace {

// Completion count of the reader threads of one run.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  int left = 0;
  void done() {
    std::lock_guard lk(mu);
    --left;
    cv.notify_all();
  }
  // True when every reader finished before the deadline.
  bool wait_until(Clock::time_point deadline) {
    std::unique_lock lk(mu);
    return cv.wait_until(lk, deadline, [&] { return left == 0; });
  }
};

struct Drained {
  std::string data;
  bool truncated = false;
  int sink = -1;  // written here instead of kept
  bool sink_failed = false;
  int sink_error = 0;
};

void keep(Drained& d, const char* buf, size_t n, size_t cap) {
  if (d.sink >= 0) {
    while (n > 0 && !d.sink_failed) {
      ssize_t w = ::write(d.sink, buf, n);
      if (w > 0) {
        buf += w;
        n -= static_cast<size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else {
        d.sink_failed = true;
        d.sink_error = w < 0 ? errno : EIO;
      }
    }
    return;
  }
  size_t room = d.data.size() < cap ? cap - d.data.size() : 0;
  if (n > room) d.truncated = true;
  d.data.append(buf, std::min(n, room));
}

// Reads until the end or until `cancel` fires; on cancel, what is already in
// the pipe is still taken (up to a bound, so a flooding writer cannot hold
// the reader), then the pipe is closed.
void drain_pipe(UniqueFd pipe, int cancel, size_t cap, Drained& out) {
  set_nonblocking(pipe.get());
  char buf[65536];
  bool cancelled = false;
  size_t after_cancel = 0;
  for (;;) {
    if (!cancelled) {
      pollfd p[2] = {{pipe.get(), POLLIN, 0}, {cancel, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents & POLLIN) cancelled = true;
    }
    ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n > 0) {
      keep(out, buf, static_cast<size_t>(n), cap);
      if (cancelled && (after_cancel += static_cast<size_t>(n)) > (1u << 20)) break;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (cancelled) break;
      continue;
    }
    break;
  }
}

// Writes all of `bytes` unless the reader goes away or `cancel` fires;
// answers the system error of a write that failed, else 0.
int write_input(UniqueFd pipe, int cancel, const std::string& bytes) {
  set_nonblocking(pipe.get());
  size_t off = 0;
  while (off < bytes.size()) {
    pollfd p[2] = {{pipe.get(), POLLOUT, 0}, {cancel, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A reader gone is told even when the run stops listening meanwhile.
    if ((p[1].revents & POLLIN) && !(p[0].revents & POLLERR)) return 0;
    ssize_t n = ::write(pipe.get(), bytes.data() + off, bytes.size() - off);
    if (n > 0) off += static_cast<size_t>(n);
    else if (n < 0 && errno != EINTR && errno != EAGAIN) return errno;
  }
  return 0;
}

// Passes up to `limit` bytes of `from` on to the pipe in pieces, unless
// the reader goes away or `cancel` fires; answers the bytes passed.
uint64_t pump_input(UniqueFd pipe, int cancel, int from, uint64_t limit) {
  set_nonblocking(pipe.get());
  char buf[65536];
  uint64_t passed = 0;
  while (passed < limit) {
    pollfd in[2] = {{from, POLLIN, 0}, {cancel, POLLIN, 0}};
    if (::poll(in, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in[1].revents & POLLIN) break;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit - passed));
    ssize_t n = ::read(from, buf, want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      pollfd out[2] = {{pipe.get(), POLLOUT, 0}, {cancel, POLLIN, 0}};
      if (::poll(out, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return passed;
      }
      if (out[1].revents & POLLIN) return passed;
      ssize_t w = ::write(pipe.get(), buf + off, static_cast<size_t>(n) - off);
      if (w > 0) {
        off += static_cast<size_t>(w);
        passed += static_cast<uint64_t>(w);
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        return passed;
      }
    }
  }
  return passed;
}

std::expected<Child, Failure> spawn_for_worded(const Command& cmd, const RunOptions& opts, ErrorText text) {
  const bool feeds = opts.input || opts.input_fd >= 0;
  return spawn_worded(cmd, feeds ? Stdio::Pipe : Stdio::Null,
                      opts.capture_stdout || opts.output_fd >= 0 ? Stdio::Pipe : Stdio::Null,
                      opts.capture_stderr ? Stdio::Pipe : Stdio::Null, text);
}

// The failure of an ask about the child, worded by `text`.
Failure ask_failure(const Child& child, Failure said, ErrorText text) {
  const int err = ChildAccess::ask_errno(child);
  return err ? errno_failure(err, text) : std::move(said);
}

std::expected<RunResult, Failure> run_child(Child child, const RunOptions& opts, Clock::time_point start,
                                            ErrorText text);

}  // namespace

namespace {

ErrorText wording(const RunOptions& opts) { return opts.error_numbers ? os_error_text : errno_text; }

}  // namespace

std::expected<Child, Failure> spawn_for(const Command& cmd, const RunOptions& opts) {
  return spawn_for_worded(cmd, opts, wording(opts));
}

std::expected<RunResult, Failure> run(const Command& cmd, const RunOptions& opts) {
  const auto start = Clock::now();
  return run_child(TRY(spawn_for(cmd, opts)), opts, start, wording(opts));
}

std::expected<RunResult, Failure> run_started(Child child, const RunOptions& opts, Clock::time_point start) {
  return run_child(std::move(child), opts, start, wording(opts));
}

namespace {

std::expected<RunResult, Failure> run_child(Child child, const RunOptions& opts, Clock::time_point start,
                                            ErrorText text) {
  UniqueFd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancel) {
    const int err = errno;
    child.kill_group(SIGKILL);
    child.wait();
    return std::unexpected(errno_failure(err, text));
  }

  RunResult result;
  Drained out, err;
  out.sink = opts.output_fd;
  std::atomic<uint64_t> passed{0};
  std::atomic<int> input_error{0};
  auto latch = std::make_shared<Latch>();
  std::vector<std::thread> threads;
  auto start_reader = [&](UniqueFd& pipe, Drained& into) {
    if (!pipe) return;
    {
      std::lock_guard lk(latch->mu);
      ++latch->left;
    }
    threads.emplace_back([fd = std::move(pipe), c = cancel.get(), cap = opts.output_cap, &into, latch]() mutable {
      drain_pipe(std::move(fd), c, cap, into);
      latch->done();
    });
  };
  try {
    start_reader(child.stdout_pipe(), out);
    start_reader(child.stderr_pipe(), err);
    if (child.stdin_pipe() && opts.input_fd >= 0)
      threads.emplace_back([fd = std::move(child.stdin_pipe()), c = cancel.get(), from = opts.input_fd,
                            limit = opts.input_limit,
                            &passed]() mutable { passed = pump_input(std::move(fd), c, from, limit); });
    else if (child.stdin_pipe() && opts.input)
      threads.emplace_back([fd = std::move(child.stdin_pipe()), c = cancel.get(), &input = *opts.input,
                            &input_error]() mutable { input_error = write_input(std::move(fd), c, input); });
  } catch (const std::system_error&) {
    // No thread to read or feed a pipe: the child is not left blocked on
    // one, and the threads already started are ended.
    child.kill_group(SIGKILL);
    child.wait();
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(cancel.get(), &one, sizeof one);
    for (auto& t : threads) t.join();
    return std::unexpected(Failure(std::string(kNoThread)));
  }

  auto stop_readers = [&] {
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(cancel.get(), &one, sizeof one);
    for (auto& t : threads) t.join();
  };
  std::optional<ExitStatus> status;
  if (opts.time_limit) {
    auto left = *opts.time_limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    status = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (!status) {
      // Asking whether the child ended can fail (it was collected
      // elsewhere): that failure is the answer at once. Nothing is killed:
      // its id may already name another process. Otherwise the time ran out.
      if (auto asked = child.try_wait(); !asked) {
        stop_readers();
        return std::unexpected(ask_failure(child, std::move(asked.error()), text));
      } else if (*asked) {
        status = **asked;
      } else {
        child.kill_group(SIGKILL);
        status = child.wait();
        result.timed_out = true;
      }
    }
  } else if (auto waited = child.wait_checked(); !waited) {
    // The child was collected elsewhere (an ignored SIGCHLD reaps children
    // at once): nobody can tell how it ended.
    stop_readers();
    return std::unexpected(ask_failure(child, std::move(waited.error()), text));
  } else {
    status = *waited;
  }
  result.status = *status;

  // The pipes normally close with the child; a descendant that keeps them
  // open only gets `drain_after_exit`, and never past the time limit (after
  // a time-out the readers only take what is already in the pipes).
  const auto ended_at = Clock::now();
  auto drain_deadline = ended_at + opts.drain_after_exit;
  if (opts.time_limit) drain_deadline = std::min(drain_deadline, start + *opts.time_limit);
  if (!result.timed_out) drain_deadline = std::max(drain_deadline, ended_at + opts.drain_at_least);
  result.cut = !latch->wait_until(drain_deadline);
  // The group id stays taken while any member is left, so it names only
  // what the child started.
  if (result.cut && opts.end_group_when_cut && child.pid() > 0) ::kill(-child.pid(), SIGKILL);
  stop_readers();

  result.out = std::move(out.data);
  result.out_truncated = out.truncated;
  result.err = std::move(err.data);
  result.err_truncated = err.truncated;
  result.output_failed = out.sink_failed;
  result.output_error = out.sink_error;
  result.input_passed = passed;
  result.input_error = input_error;
  return result;
}

}  // namespace

// ---------------------------------------------------------------- text

std::expected<TimedRun, Failure> run_with_timeout(const Command& cmd, std::chrono::nanoseconds limit,
                                                  bool to_the_ends) {
  RunOptions opts;
  opts.output_cap = SIZE_MAX;
  opts.time_limit = std::chrono::ceil<std::chrono::milliseconds>(limit);
  if (to_the_ends) opts.drain_after_exit = *opts.time_limit;
  const auto start = Clock::now();
  auto r = TRY(run_child(TRY(spawn_for_worded(cmd, opts, os_error_text)), opts, start, os_error_text));
  if (r.timed_out || (to_the_ends && r.cut)) {
    auto seconds = static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(limit).count());
    return std::unexpected(Failure(ErrorCode::timed_out, "timed out after " + std::to_string(seconds) + " s"));
  }
  return TimedRun{std::move(r.out), std::move(r.err), r.status};
}

std::string utf8_lossy(std::string_view s) { return text::utf8_lossy(s); }

// ---------------------------------------------------------------- pipe threads

namespace {

// Reads until the end in steps of `step`; a read error ends the reading.
std::string read_all(int fd, size_t step) {
  std::string data;
  std::string buf(step, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) data.append(buf.data(), static_cast<size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
  return data;
}

}  // namespace

std::string read_pipe_to_end(UniqueFd pipe) { return read_all(pipe.get(), 65536); }

std::string read_optional_pipe_to_end(std::optional<UniqueFd> pipe) {
  if (!pipe) return {};
  return read_pipe_to_end(std::move(*pipe));
}

void send_pipe_bytes(std::optional<UniqueFd> pipe, Sender<std::string> to) {
  to.send(read_optional_pipe_to_end(std::move(pipe)));
}

void send_pipe_text(std::optional<UniqueFd> pipe, Sender<std::string> to) {
  to.send(utf8_lossy(read_optional_pipe_to_end(std::move(pipe))));
}

void stream_pipe_lines(UniqueFd pipe, Sender<std::string> to) {
  char buf[8192];
  std::string line;
  for (;;) {
    ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        if (!to.send(std::exchange(line, {}))) return;
      } else {
        line += buf[i];
      }
    }
  }
  if (!line.empty()) to.send(std::move(line));
}

std::expected<void, Failure> feed_stdin_checked(UniqueFd pipe, std::string bytes) {
  ignore_sigpipe_once();
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(pipe.get(), bytes.data() + off, bytes.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return std::unexpected(errno_failure(n < 0 ? errno : EIO));
    }
  }
  pipe.reset();
  return {};
}

void feed_stdin(UniqueFd pipe, std::string bytes) { (void)feed_stdin_checked(std::move(pipe), std::move(bytes)); }

}  // namespace ondrel::process

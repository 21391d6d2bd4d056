// Child processes: the one runner every feature uses to start a program,
// feed its input, collect its output and bound its run time, plus the pipe
// thread bodies that runners with special needs start themselves.
//
// A child always runs in a process group of its own, so a time-out ends the
// whole group (the program and whatever it started). Programs are started
// directly from an argument list; `Command::shell` is the only way a shell
// line is run, and values put into such a line go through `shell_quote`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/failure.hpp"
#include "base/fd.hpp"

namespace ondrel::process {

// What to start: program, arguments, environment and working folder.
struct Command {
  // An absolute or relative path, or a bare name looked up on the PATH that
  // the child will see (its own PATH when the command sets one).
  std::string program;
  std::vector<std::string> args;                             // after the program name
  bool clear_env = false;                                    // start from an empty environment
  std::vector<std::pair<std::string, std::string>> set_env;  // applied after unset
  std::vector<std::string> unset_env;
  std::optional<std::string> cwd;

  static Command argv(std::string program, std::vector<std::string> args = {});
  // "/bin/sh" "-c" line.
  static Command shell(std::string line);

  Command& env(std::string name, std::string value);
  Command& unset(std::string name);
  Command& in(std::string folder);
  // The environment the child starts with, as "NAME=value" entries.
  std::vector<std::string> environment() const;
};

// The path a bare program name resolves to on the PATH among `env`
// ("NAME=value" entries); empty when nothing is found. A name with a slash
// is its own path.
std::string resolve_program(const std::string& program, const std::vector<std::string>& env);

// `value` in single quotes for a POSIX shell line: ' becomes '\''.
std::string shell_quote(std::string_view value);

// The argument list of a command that does nothing but exit with `status`:
// "/bin/sh", "-c", "exit <status>".
std::vector<std::string> exit_status_command(int status);

struct ExitStatus {
  bool exited = false;  // ended through exit(); else killed by `signal`
  int code = -1;        // the exit code when `exited`
  int signal = 0;       // the signal that ended it, 0 when it exited
  bool success() const { return exited && code == 0; }
};

enum class Stdio { Null, Pipe, Inherit };

class GroupGuard;

// A started child. Ends of pipes that were asked for can be taken by the
// caller; the rest stay closed. A Child that is dropped without being waited
// for is reaped in the background, never left as a zombie.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  UniqueFd& stdin_pipe() { return in_; }
  UniqueFd& stdout_pipe() { return out_; }
  UniqueFd& stderr_pipe() { return err_; }

  // The exit status when the child has ended, without waiting; a failure
  // with the system's code when the system cannot tell.
  std::expected<std::optional<ExitStatus>, Failure> try_wait();
  // Waits at most `limit`; none when the child still runs.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  // Blocks until the child ends; the system's failure when it cannot tell
  // (the child was collected elsewhere).
  std::expected<ExitStatus, Failure> wait_checked();
  // As wait_checked, with a failure read as an empty status.
  ExitStatus wait();
  // Sends `sig` to the child alone.
  void signal(int sig);
  // Sends `sig` to the child's whole process group.
  void kill_group(int sig);
  // Gives the child up: it is reaped by a background thread when it ends.
  void detach();

 private:
  friend struct ChildAccess;
  friend std::expected<GroupGuard, Failure> guard_group(const Child&);
  pid_t pid_ = -1;
  int ask_errno_ = 0;  // the system error of the last ask that failed
  std::optional<ExitStatus> status_;
  UniqueFd pidfd_;
  UniqueFd in_, out_, err_;
};

// Starts the command in a new process group. The error is the system's text
// (for example "No such file or directory") with a code: not_installed for a
// program that is not there, no_folder for a working folder that is not
// there, else the system error's code.
std::expected<Child, Failure> spawn(const Command& cmd, Stdio in, Stdio out, Stdio err);

// Ends a child's whole process group once this process has ended, however
// it ended (a quit, a crash, kill -9): a program that does not notice its
// parent gone, and whatever it started in its group, would otherwise run on.
// A small watcher joins the child's group and waits on a pipe that only this
// process holds; a second after the pipe closes (this process ended, or the
// guard was dropped) it sends the group SIGTERM, and SIGKILL a second later.
class GroupGuard {
 public:
  GroupGuard() = default;
  GroupGuard(GroupGuard&&) noexcept = default;
  GroupGuard& operator=(GroupGuard&&) noexcept = default;
  // The watcher's process id (it lives in the guarded group), or -1.
  pid_t watcher() const { return watcher_.pid(); }

 private:
  friend std::expected<GroupGuard, Failure> guard_group(const Child& child);
  Child watcher_;
  UniqueFd held_;
};

// Starts the watcher for a child that runs; the error is as spawn's.
std::expected<GroupGuard, Failure> guard_group(const Child& child);

// How a child that nobody here waits for starts.
struct DetachedOptions {
  // A session of its own (no controlling terminal, out of reach of the
  // terminal's signals) instead of only a process group of its own.
  bool new_session = false;
  // Standard input is this descriptor (a connection to us); -1 gives the
  // null device.
  int stdin_fd = -1;
  // Standard error goes to this descriptor (a log file); -1 gives the null
  // device.
  int stderr_fd = -1;
};

// Starts the command with standard input (unless one is given) and output on
// the null device and no other descriptor of ours (whatever its close-on-exec flag: above all
// not the instance lock, which the next start must be able to take). The
// caller reaps the process id it gets, or leaves it to end on its own. The
// error is as spawn's.
std::expected<pid_t, Failure> spawn_detached(const Command& cmd, const DetachedOptions& opts = {});
// spawn_detached for a program given as an open file the caller checked
// (fexecve; see base/own_files): whatever has the command's program name by
// then is not run; the command's program stays the first argument.
std::expected<pid_t, Failure> spawn_detached_file(const Command& cmd, const DetachedOptions& opts, int exec_fd);

struct RunOptions {
  // Bytes written to standard input, which is then closed; none gives the
  // null device.
  std::optional<std::string> input;
  // Standard input read from this descriptor instead, up to its end or
  // `input_limit` bytes, passed on in pieces (never held whole). The caller
  // keeps and closes it.
  int input_fd = -1;
  uint64_t input_limit = UINT64_MAX;
  // Standard output written to this descriptor instead of collected (the
  // caller keeps and closes it); `output_failed` tells a write that failed.
  int output_fd = -1;
  bool capture_stdout = true;  // else the null device
  bool capture_stderr = true;
  // Bytes kept per stream; the rest is read and dropped (and the run no
  // longer counts as a success when standard output was cut).
  size_t output_cap = 16u << 20;
  // From the start; when it passes the child's process group is killed.
  std::optional<std::chrono::milliseconds> time_limit;
  // How long the pipes may stay open after the child ended (a descendant
  // can hold them); then the collected output is taken as it is and `cut`
  // tells it. Never past the time limit: after a time-out only what is
  // already in them is taken.
  std::chrono::milliseconds drain_after_exit{2000};
  // A child that ended by itself still gets at least this long for its
  // output, even where that passes the time limit.
  std::chrono::milliseconds drain_at_least{0};
  // When the pipes are still held after the child ended and its output was
  // taken as it stood (`cut`), what is left of the child's process group is
  // killed, so that nothing it started runs on.
  bool end_group_when_cut = false;
  // A failed start or ask worded with the error number ("… (os error 2)").
  bool error_numbers = false;
};

struct RunResult {
  ExitStatus status;
  std::string out, err;
  bool out_truncated = false, err_truncated = false;
  bool timed_out = false;
  bool cut = false;            // the pipes were left before their ends
  bool output_failed = false;  // a write to `output_fd` failed
  int output_error = 0;        // the system error of that write
  uint64_t input_passed = 0;   // bytes of `input_fd` passed on
  int input_error = 0;         // the system error of a write of `input` that failed
  // Ended in time with code 0, and standard output kept whole.
  bool success() const { return !timed_out && status.success() && !out_truncated; }
};

// The sentence of a run whose reader or writer thread could not start (the
// child is killed first).
inline constexpr std::string_view kNoThread = "failed to spawn thread";

// Starts, feeds, drains and waits. The error is spawn's for a child that
// could not be started, kNoThread when a thread for its pipes could not, or
// the system's when it cannot tell whether the child ended; everything else
// is in the result.
std::expected<RunResult, Failure> run(const Command& cmd, const RunOptions& opts = {});

// run in two steps, for a caller that words a failed start apart from the
// rest: the child as run starts it for `opts` (standard input piped when they
// feed it, each output piped when it is kept), then the run of that child,
// its time limit counted from `start`, whose error is only the failed ask.
std::expected<Child, Failure> spawn_for(const Command& cmd, const RunOptions& opts);
std::expected<RunResult, Failure> run_started(Child child, const RunOptions& opts,
                                              std::chrono::steady_clock::time_point start);

// The whole output of a short-lived program and its exit status, which is
// not judged here.
struct TimedRun {
  std::string out, err;
  ExitStatus status;
};

// Runs with standard input on the null device and both outputs collected
// whole. Past the limit the child's process group is killed, the output is
// dropped and the error is "timed out after <n> s" (n the limit in seconds,
// rounded up; code timed_out); a child that cannot start gives spawn's
// error, and one that cannot be asked about run's (its group killed), both
// worded with the error number ("No such file or directory (os error 2)").
// Blocking. With `to_the_ends`, the outputs are read to their ends also
// while something the child started holds them after it ended, up to the
// limit; one still open then is a time-out too, never a cut answer.
std::expected<TimedRun, Failure> run_with_timeout(const Command& cmd, std::chrono::nanoseconds limit,
                                                  bool to_the_ends = false);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// ---- pipe thread bodies (each closes its pipe before it returns)

// Reads to the end; a read error ends the reading and keeps what was read.
std::string read_pipe_to_end(UniqueFd pipe);
std::string read_optional_pipe_to_end(std::optional<UniqueFd> pipe);
// Reads to the end, then sends the bytes (a failed send is dropped).
void send_pipe_bytes(std::optional<UniqueFd> pipe, Sender<std::string> to);
// As send_pipe_bytes, with the bytes decoded as text (invalid sequences
// replaced).
void send_pipe_text(std::optional<UniqueFd> pipe, Sender<std::string> to);
// Sends each line (without its line feed, as bytes) as soon as it is
// complete, and a last piece without a line feed at the end; stops at the
// end, a read error or the first failed send.
void stream_pipe_lines(UniqueFd pipe, Sender<std::string> to);
// Writes all the bytes and closes the pipe; a write error is dropped.
void feed_stdin(UniqueFd pipe, std::string bytes);
// As feed_stdin; the write's outcome is handed back (the system's text and
// code).
std::expected<void, Failure> feed_stdin_checked(UniqueFd pipe, std::string bytes);

}  // namespace ondrel::process

#include "base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/eventually.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
using namespace ondrel::process;
using namespace std::chrono_literals;

namespace {

auto elapsed_since(std::chrono::steady_clock::time_point t) { return std::chrono::steady_clock::now() - t; }

// True while a process with this id exists and is not a zombie.
bool alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace

TEST(ProcessRun, CollectsOutputStatusAndInput) {
  auto r = run(Command::shell("cat; echo err >&2; exit 3"), {.input = std::string("in\0put", 6)});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, std::string("in\0put", 6));
  EXPECT_EQ(r->err, "err\n");
  EXPECT_TRUE(r->status.exited);
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->success());
  EXPECT_FALSE(r->timed_out);

  auto killed = run(Command::shell("kill -TERM $$"));
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->status.exited);
  EXPECT_EQ(killed->status.signal, SIGTERM);
}

TEST(ProcessRun, EnvironmentAndFolderControl) {
  ondrel::testing::Sandbox sb;
  sb.set_env("ONDREL_TEST_INHERITED", "yes");
  auto dir = sb.mkdir("cwd").string();
  auto cmd = Command::shell("printf '%s|%s|%s|' \"$ONDREL_TEST_INHERITED\" \"$ONDREL_TEST_SET\" \"$HOME\"; pwd");
  cmd.env("ONDREL_TEST_SET", "a=b c").unset("HOME").in(dir);
  auto r = run(cmd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "yes|a=b c||" + std::filesystem::canonical(dir).string() + "\n");

  auto clean = Command::argv("/usr/bin/env");
  clean.clear_env = true;
  clean.env("ONLY", "1");
  auto c = run(clean);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->out, "ONLY=1\n");

  // A bare name is found on the PATH the child is given.
  auto bin = sb.mkdir("path").string();
  std::filesystem::permissions(sb.write("path/ondrel-test-tool", "#!/bin/sh\necho found\n"),
                               std::filesystem::perms::owner_all);
  auto found = run(Command::argv("ondrel-test-tool").env("PATH", bin));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->out, "found\n");
}

TEST(ProcessRun, StartFailuresAreTheSystemTextWithACode) {
  ondrel::testing::Sandbox box;
  ondrel::testing::write_text(box.path("plain.txt"), "not a program");
  ::chmod(box.path("plain.txt").c_str(), 0644);
  // A program of that name in the working folder is not one on the PATH.
  ondrel::testing::write_text(box.path("work/local-tool"), "#!/bin/sh\necho ran-local-file\n");
  ::chmod(box.path("work/local-tool").c_str(), 0755);
  struct Case {
    Command cmd;
    Failure want;
    int err;  // run_with_timeout words it with this number
  };
  const Case cases[] = {
      {Command::argv("/no/such/program"), {ErrorCode::not_installed, "No such file or directory"}, ENOENT},
      {Command::argv("no-such-program-on-the-path"), {ErrorCode::not_installed, "No such file or directory"}, ENOENT},
      {Command::argv("local-tool").env("PATH", "/usr/bin:/bin").in(box.path("work").string()),
       {ErrorCode::not_installed, "No such file or directory"},
       ENOENT},
      // The program is there; the folder it should start in is not.
      {Command::argv("/bin/true").in("/no/such/folder"), {ErrorCode::no_folder, "No such file or directory"}, ENOENT},
      {Command::argv("/bin/true").in(box.path("plain.txt").string()), {ErrorCode::none, "Not a directory"}, ENOTDIR},
      {Command::argv(box.path("plain.txt").string()), {ErrorCode::permission_denied, "Permission denied"}, EACCES},
      // Found on the PATH but not runnable: the system's own reason.
      {Command::argv("plain.txt").env("PATH", box.root.string()),
       {ErrorCode::permission_denied, "Permission denied"},
       EACCES},
  };
  for (const auto& c : cases) {
    auto r = run(c.cmd);
    ASSERT_FALSE(r) << c.cmd.program;
    EXPECT_EQ(r.error(), c.want) << c.cmd.program;
    auto detached = spawn_detached(c.cmd);
    ASSERT_FALSE(detached) << c.cmd.program;
    EXPECT_EQ(detached.error(), c.want) << c.cmd.program;
    auto timed = run_with_timeout(c.cmd, 5s);
    ASSERT_FALSE(timed) << c.cmd.program;
    EXPECT_EQ(timed.error(), Failure(c.want.code, c.want.sentence + " (os error " + std::to_string(c.err) + ")"))
        << c.cmd.program;
  }
}

TEST(ProcessRun, AFloodingChildIsDrainedAndCapped) {
  auto t = std::chrono::steady_clock::now();
  auto r = run(Command::shell("head -c 30000000 /dev/zero; echo tail >&2"), {.output_cap = 1 << 20, .time_limit = 20s});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status.success());  // never blocked on a full pipe
  EXPECT_EQ(r->out.size(), 1u << 20);
  EXPECT_TRUE(r->out_truncated);
  EXPECT_FALSE(r->success());  // cut output is not the child's whole answer
  EXPECT_EQ(r->err, "tail\n");
  EXPECT_FALSE(r->err_truncated);
  EXPECT_LT(elapsed_since(t), 15s);
}

TEST(ProcessRun, AHangingChildAndItsGroupAreKilledAtTheLimit) {
  ondrel::testing::Sandbox sb;
  auto pidfile = sb.path("grandchild").string();
  auto t = std::chrono::steady_clock::now();
  auto r = run(Command::shell("sleep 60 & echo $! > " + shell_quote(pidfile) + "; echo started; sleep 60"),
               {.time_limit = 400ms});
  auto took = elapsed_since(t);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 3s);
  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ondrel::testing::eventually([&] { return !alive(grandchild); }, 2s))
      << "the background child of a timed-out run must be killed with it";
}

// A child the system collects by itself (SIGCHLD ignored) cannot be asked
// about: the run answers that failure at once, not a time-out, even while
// what the child left running holds its pipes; nothing is killed, since the
// child's id may already name another process.
TEST(ProcessRun, AFailedAskIsTheAnswerAndNoTimeOut) {
  ondrel::testing::Sandbox sb;
  auto pidfile = sb.path("grandchild").string();
  struct sigaction ignore{}, before{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
  auto t = std::chrono::steady_clock::now();
  auto r = run_with_timeout(Command::shell("sleep 77 & echo $! > " + shell_quote(pidfile) + "; exit 0"), 60s);
  auto took = elapsed_since(t);
  ::sigaction(SIGCHLD, &before, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sentence, "No child processes (os error 10)");
  EXPECT_LT(took, 30s);
  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(alive(grandchild)) << "a child that could not be asked about is not killed, nor its group";
  ::kill(grandchild, SIGKILL);
}

TEST(ProcessGroupGuard, EndsTheWholeGroupOnceItsHolderLetsGo) {
  // A program and its background child, both deaf to SIGTERM (an ignored
  // signal stays ignored across exec): the watcher's SIGKILL ends them.
  ondrel::testing::Sandbox sb;
  auto pidfile = sb.path("grandchild").string();
  auto child = spawn(Command::shell("trap '' TERM; sleep 600 & echo $! > " + shell_quote(pidfile) + "; exec sleep 600"),
                     Stdio::Null, Stdio::Null, Stdio::Null);
  ASSERT_TRUE(child);
  auto guard = guard_group(*child);
  ASSERT_TRUE(guard);
  EXPECT_EQ(::getpgid(guard->watcher()), child->pid());
  pid_t grandchild = 0;
  ASSERT_TRUE(ondrel::testing::eventually(
      [&] {
        std::ifstream(pidfile) >> grandchild;
        return grandchild > 0;
      },
      5s));
  {
    GroupGuard dropped = std::move(*guard);
  }
  auto status = child->wait_for(10s);
  ASSERT_TRUE(status) << "a guarded program must end once its guard goes";
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(ondrel::testing::eventually([&] { return !alive(grandchild); }, 5s));
}

TEST(ProcessRun, AGrandchildHoldingThePipeDoesNotHoldTheRunner) {
  // The child exits at once; its background child keeps stdout and stderr.
  auto cmd = Command::shell("sleep 30 & echo done");
  auto t = std::chrono::steady_clock::now();
  auto r = run(cmd, {.drain_after_exit = 300ms});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "done\n");
  EXPECT_TRUE(r->status.success());
  EXPECT_TRUE(r->cut);
  EXPECT_LT(elapsed_since(t), 3s);

  // With a time limit the runner returns at the limit at the latest.
  t = std::chrono::steady_clock::now();
  r = run(cmd, {.time_limit = 500ms, .drain_after_exit = 10s});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->cut);
  EXPECT_EQ(r->out, "done\n");
  EXPECT_LT(elapsed_since(t), 3s);

  // Asked to, the runner ends what still holds the pipes with the group.
  ondrel::testing::Sandbox sb;
  auto pidfile = sb.path("grandchild").string();
  r = run(Command::shell("sleep 30 & echo $! > " + shell_quote(pidfile) + "; echo done"),
          {.time_limit = 500ms, .drain_after_exit = 10s, .end_group_when_cut = true});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cut);
  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ondrel::testing::eventually([&] { return !alive(grandchild); }, 2s));

  // A floor past the limit: a child that ended by itself still gets it, and
  // output written in it arrives whole.
  r = run(Command::shell("(sleep 0.3; echo late) & echo done"),
          {.time_limit = 150ms, .drain_after_exit = 10s, .drain_at_least = 2s});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->timed_out);
  EXPECT_FALSE(r->cut);
  EXPECT_EQ(r->out, "done\nlate\n");

  // Nor after a time-out, by a descendant out of the group's reach.
  t = std::chrono::steady_clock::now();
  r = run(Command::shell("setsid sleep 4 & sleep 30"), {.time_limit = 300ms, .drain_after_exit = 10s});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(elapsed_since(t), 1500ms);
}

TEST(ProcessRun, InputTheChildNeverReadsDoesNotBlock) {
  std::string big(4 << 20, 'x');
  auto r = run(Command::argv("/bin/true"), {.input = big, .time_limit = 10s});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success());
  EXPECT_FALSE(r->cut);
  // The write that found the reader gone is told; input read whole is not.
  EXPECT_EQ(r->input_error, EPIPE);
  EXPECT_EQ(run(Command::argv("/bin/cat"), {.input = big, .time_limit = 10s})->input_error, 0);
}

// A detached child gets the three standard streams and nothing else of
// ours, even a descriptor without close-on-exec (the instance lock is one),
// and leads a group (or a session) of its own.
TEST(ProcessRun, StreamsInputFromAndOutputToDescriptors) {
  ondrel::testing::Sandbox sb;
  // 3 MiB of which 2 MiB plus one byte pass on, from an offset.
  std::string bytes(3u << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  sb.write("in.bin", bytes);
  int in = ::open((sb.root / "in.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_EQ(::lseek(in, 100, SEEK_SET), 100);
  int out = ::open((sb.root / "out.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  RunOptions o;
  o.input_fd = in;
  o.input_limit = (2u << 20) + 1;
  o.output_fd = out;
  auto r = run(Command::shell("cat; echo done >&2"), o);
  ::close(in);
  ::close(out);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success());
  EXPECT_TRUE(r->out.empty());
  EXPECT_EQ(r->err, "done\n");
  EXPECT_EQ(r->input_passed, (2u << 20) + 1);
  EXPECT_FALSE(r->output_failed);
  std::ifstream f(sb.root / "out.bin", std::ios::binary);
  std::stringstream got;
  got << f.rdbuf();
  EXPECT_TRUE(got.str() == bytes.substr(100, (2u << 20) + 1));

  // A child that reads nothing ends the feeding; an output that cannot be
  // written is told, and neither holds the run.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  in = ::open((sb.root / "in.bin").c_str(), O_RDONLY | O_CLOEXEC);
  RunOptions lost;
  lost.input_fd = in;
  lost.output_fd = fds[1];
  lost.time_limit = 20s;
  auto t = std::chrono::steady_clock::now();
  auto gone = run(Command::shell("head -c 10; exit 0"), lost);
  ::close(in);
  ::close(fds[1]);
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(gone->timed_out);
  EXPECT_TRUE(gone->output_failed);
  EXPECT_LT(gone->input_passed, bytes.size());
  EXPECT_LT(elapsed_since(t), 10s);
}

TEST(ProcessDetached, KeepsOnlyTheStandardStreams) {
  ondrel::testing::Sandbox box;
  const std::string log = (box.root / "err.log").string();
  int leak = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leak, 3);
  for (bool session : {false, true}) {
    int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    const std::string script = "echo out; ls /proc/$$/fd >&2; ps -o pgid=,sid= -p $$ >&2; [ -e /proc/$$/fd/" +
                               std::to_string(leak) + " ] && echo leaked >&2; true";
    auto pid = spawn_detached(Command::shell(script), {.new_session = session, .stderr_fd = err});
    ::close(err);
    ASSERT_TRUE(pid) << pid.error();
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    std::ifstream f(log);
    std::string fds;
    std::getline(f, fds, '\0');
    EXPECT_EQ(fds.find("leaked"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("out"), std::string::npos) << fds;  // standard output is the null device
    // The group (and with a session, the session) is the child's own.
    std::istringstream lines(fds);
    std::string line, last;
    while (std::getline(lines, line))
      if (!line.empty()) last = line;
    std::istringstream words(last);
    long pgid = 0, sid = 0;
    words >> pgid >> sid;
    EXPECT_EQ(pgid, *pid);
    EXPECT_EQ(sid, session ? *pid : ::getsid(0));
  }
  ::close(leak);
  EXPECT_EQ(spawn_detached(Command::argv("/nonexistent/program")).error().sentence, "No such file or directory");
}

TEST(ProcessRun, ShellQuotingKeepsValuesWhole) {
  for (std::string v : {"plain", "it's", "a b  c", "$(echo no) `no` $HOME \\ \"q\" ; | & *", "", "'''"}) {
    auto r = run(Command::shell("printf '%s' " + shell_quote(v)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, v);
  }
}

TEST(ProcessRun, ExitStatusCommandOnlyExits) {
  EXPECT_EQ(exit_status_command(255), (std::vector<std::string>{"/bin/sh", "-c", "exit 255"}));
  for (int status : {0, 3, 255}) {
    const auto words = exit_status_command(status);
    auto r = run(Command::argv(words[0], {words.begin() + 1, words.end()}));
    ASSERT_TRUE(r) << status;
    EXPECT_TRUE(r->status.exited);
    EXPECT_EQ(r->status.code, status);
    EXPECT_EQ(r->out, "");
  }
}

TEST(ProcessText, Utf8LossyReplacesInvalidSequences) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // cut short: one replacement
      {"\xE2\x82z", "\xEF\xBF\xBDz"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // over-long
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(PipeThreads, LinesBytesAndInput) {
  auto child = spawn(Command::shell("printf 'one\\ntwo\\n\\377three'"), Stdio::Null, Stdio::Pipe, Stdio::Null);
  ASSERT_TRUE(child);
  auto [tx, rx] = make_channel<std::string>();
  std::thread t(stream_pipe_lines, std::move(child->stdout_pipe()), tx);
  {
    auto drop = std::move(tx);
  }
  std::vector<std::string> lines;
  while (auto l = rx.recv()) lines.push_back(*l);
  t.join();
  child->wait();
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "\xFFthree"}));

  auto quiet = spawn(Command::argv("/bin/true"), Stdio::Null, Stdio::Pipe, Stdio::Null);
  ASSERT_TRUE(quiet);
  auto [tx2, rx2] = make_channel<std::string>();
  send_pipe_text(std::move(quiet->stdout_pipe()), tx2);
  {
    auto drop = std::move(tx2);
  }
  EXPECT_EQ(rx2.recv(), std::optional<std::string>(""));
  quiet->wait();

  auto text = spawn(Command::shell("printf 'a\\377'"), Stdio::Null, Stdio::Pipe, Stdio::Null);
  ASSERT_TRUE(text);
  auto [tx3, rx3] = make_channel<std::string>();
  send_pipe_text(std::move(text->stdout_pipe()), tx3);
  EXPECT_EQ(rx3.recv(), std::optional<std::string>("a\xEF\xBF\xBD"));
  text->wait();

  // A child that exits without reading: the checked writer reports it.
  auto deaf = spawn(Command::argv("/bin/true"), Stdio::Pipe, Stdio::Null, Stdio::Null);
  ASSERT_TRUE(deaf);
  deaf->wait();
  auto fed = feed_stdin_checked(std::move(deaf->stdin_pipe()), std::string(1 << 20, 'x'));
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error(), Failure(ErrorCode::not_answering, "Broken pipe"));
}

TEST(PipeThreads, TheLineReaderStopsWhenTheRunnerStopsListening) {
  auto child = spawn(Command::argv("/usr/bin/yes"), Stdio::Null, Stdio::Pipe, Stdio::Null);
  ASSERT_TRUE(child);
  auto [tx, rx] = make_channel<std::string>();
  std::thread t(stream_pipe_lines, std::move(child->stdout_pipe()), tx);
  {
    auto drop = std::move(tx);
  }
  EXPECT_EQ(rx.recv(), std::optional<std::string>("y"));
  {
    auto gone = std::move(rx);
  }
  t.join();  // returns: the reader stopped at its next send
  // With the pipe closed, yes ends on a broken pipe.
  auto st = child->wait_for(5s);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->success());
}

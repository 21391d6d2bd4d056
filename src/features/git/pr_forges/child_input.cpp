#include "features/git/pr_forges/child_input.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <thread>

#include "base/channel.hpp"
#include "base/named_thread.hpp"

namespace ondrel::git {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Kept {
  std::string bytes;
  bool cut = false;  // more came than the cap let through
};

// Reads the pipe to its end keeping at most `cap` bytes, then sends them.
void read_capped(UniqueFd pipe, std::size_t cap, Sender<Kept> to) {
  Kept kept;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n > 0) {
      const std::size_t room = cap - kept.bytes.size();
      if (static_cast<std::size_t>(n) > room) kept.cut = true;
      kept.bytes.append(buf, std::min(static_cast<std::size_t>(n), room));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  pipe.reset();
  to.send(std::move(kept));
}

// What a reader sent within `wait`; empty when nothing came in time.
Kept take_within(Receiver<Kept>& from, Clock::duration wait) {
  auto item = from.recv_for(wait);
  return item.value ? std::move(*item.value) : Kept{};
}

}  // namespace

void kill_child_group(process::Child& child) {
  child.kill_group(SIGKILL);
  if (child.pid() > 0) ::kill(child.pid(), SIGKILL);
  child.wait();
}

ChildRun run_with_input(const process::Command& cmd, std::string input, std::chrono::seconds limit,
                        std::size_t output_cap) {
  const auto start = Clock::now();
  auto spawned = process::spawn(cmd, process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Pipe);
  if (!spawned) return ChildFailed{spawned.error().sentence};
  process::Child child = std::move(*spawned);

  // The threads own their pipe ends and are never joined: a grandchild that
  // keeps a pipe open must not hold the run, and their results arrive over
  // channels that the run stops listening to at its bounds.
  auto [written_tx, written_rx] = make_channel<std::expected<void, Failure>>();
  auto [out_tx, out_rx] = make_channel<Kept>();
  auto [err_tx, err_rx] = make_channel<Kept>();
  (void)start_named_thread("forge-in", [fd = std::move(child.stdin_pipe()), bytes = std::move(input),
                                        to = std::move(written_tx)]() mutable {
    to.send(process::feed_stdin_checked(std::move(fd), std::move(bytes)));
  });
  (void)start_named_thread("forge-out",
                           [fd = std::move(child.stdout_pipe()), output_cap, to = std::move(out_tx)]() mutable {
                             read_capped(std::move(fd), output_cap, std::move(to));
                           });
  (void)start_named_thread("forge-err",
                           [fd = std::move(child.stderr_pipe()), output_cap, to = std::move(err_tx)]() mutable {
                             read_capped(std::move(fd), output_cap, std::move(to));
                           });

  for (;;) {
    auto status = child.try_wait();
    if (!status) {
      kill_child_group(child);
      return ChildFailed{status.error().sentence};
    }
    const auto now = Clock::now();
    if (*status) {
      const auto left = std::max<Clock::duration>(start + limit - now, 500ms);
      auto written = written_rx.recv_for(left);
      if (!written.value) return ChildFailed{"stdin writer stopped"};
      if (!*written.value) return ChildFailed{written.value->error().sentence};
      ChildFinished done;
      Kept out = take_within(out_rx, std::max<Clock::duration>(start + limit - Clock::now(), 500ms));
      done.out = std::move(out.bytes);
      done.out_cut = out.cut;
      done.err = take_within(err_rx, 200ms).bytes;
      done.success = (*status)->success();
      return done;
    }
    if (now - start > limit) {
      kill_child_group(child);
      return ChildTimedOut{};
    }
    std::this_thread::sleep_for(25ms);
  }
}

}  // namespace ondrel::git

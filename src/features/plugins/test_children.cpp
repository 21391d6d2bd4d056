/*
 * Drains a child's output on threads of its own and ends the child afterwards. Both readers cut
 * the pipe into lines with LineReader; standard output goes through a bounded channel, standard
 * error into a small tail guarded by a mutex. Each thread owns its pipe end and closes it when its
 * loop ends.
 */
#include "features/plugins/test_children.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/named_thread.hpp"
#include "base/text.hpp"

namespace ondrel::plugins {

using namespace ondrel::text;

// The limit cuts what is kept, not what is read: with limit 2, "abc\n" gives "ab" and the next
// call starts after the line feed. Text before the end of input counts as a last line; a read
// error drops it.
LineReader::Status LineReader::next(size_t limit, std::string& line) {
  line.clear();
  bool any = false;
  for (;;) {
    if (pos_ == len_) {
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Status::Error;
      if (n == 0) return any ? Status::Line : Status::End;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    any = true;
    const char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : len_ - pos_;
    if (line.size() < limit) line.append(start, std::min(take, limit - line.size()));
    pos_ += take;
    if (nl) {
      ++pos_;
      return Status::Line;
    }
  }
}

Receiver<std::string> spawn_stdout_reader(UniqueFd out) {
  auto [tx, rx] = make_channel<std::string>(kLineChannelRoom);
  start_named_thread("mcp-test-out", [fd = std::make_shared<UniqueFd>(std::move(out)), tx = std::move(tx)] {
    LineReader reader(fd->get());
    std::string line;
    while (reader.next(kStdoutLineLimit, line) == LineReader::Status::Line)
      if (!tx.send(utf8_lossy(line))) break;
    fd->reset();
  });
  return std::move(rx);
}

void spawn_stderr_tail(UniqueFd err, std::shared_ptr<StderrTail> tail) {
  start_named_thread("mcp-test-err", [fd = std::make_shared<UniqueFd>(std::move(err)), tail = std::move(tail)] {
    LineReader reader(fd->get());
    std::string line;
    while (reader.next(kStderrLineLimit, line) == LineReader::Status::Line) {
      std::string text = first_chars(trim(utf8_lossy(line)), 300);
      if (text.empty()) continue;
      std::lock_guard lk(tail->mu);
      if (tail->lines.size() == 3) tail->lines.erase(tail->lines.begin());
      tail->lines.push_back(std::move(text));
    }
    fd->reset();
  });
}

void stop_child_group(process::Child& child) {
  const pid_t pid = child.pid();
  bool termed = false;
  // The group is signalled only if the child leads it and it is not our own, since kill(-pid)
  // would otherwise hit this program.
  if (pid >= 2 && ::getpgid(pid) == pid && pid != ::getpgrp()) {
    termed = ::kill(-pid, SIGTERM) == 0;
  }
  for (int i = 0; i < 50; ++i) {
    auto st = child.try_wait();
    if (!st || *st) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The leader may have gone while others in its group ignored TERM, so the group is killed even
  // then.
  if (termed) ::kill(-pid, SIGKILL);
  child.signal(SIGKILL);
  child.wait();
}

}  // namespace ondrel::plugins

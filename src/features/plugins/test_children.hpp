// The child processes of a server test: the server itself or curl. Plain
// threads read their output (lines with limits, so the test can wait with a
// time limit while the pipes drain), and the child ends with its whole
// process group when the test is done.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/fd.hpp"
#include "base/process.hpp"

namespace ondrel::plugins {

inline constexpr size_t kStdoutLineLimit = 1'048'576;
inline constexpr size_t kStderrLineLimit = 4096;
inline constexpr size_t kLineChannelRoom = 256;

// Reads lines from a pipe through a buffer of its own.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  enum class Status { Line, End, Error };
  // The next line without its line feed (a carriage return stays), of which
  // at most `limit` bytes are kept; the rest of that line is read and dropped.
  Status next(size_t limit, std::string& line);

 private:
  int fd_;
  char buf_[8192];
  size_t pos_ = 0, len_ = 0;
};

// The child's standard output as lines (bytes that are not UTF-8 replaced),
// at most 256 waiting; the reader thread waits while the test has not taken
// them and stops when the test lets the receiver go.
Receiver<std::string> spawn_stdout_reader(UniqueFd out);

// The last three non-empty lines of standard error, trimmed, each at most
// 300 characters.
struct StderrTail {
  std::mutex mu;
  std::vector<std::string> lines;
  // The lines the reader has taken so far.
  std::vector<std::string> copy() {
    std::lock_guard lk(mu);
    return lines;
  }
};
void spawn_stderr_tail(UniqueFd err, std::shared_ptr<StderrTail> tail);

// Ends the child's process group (TERM, up to a second of grace, KILL),
// then the child itself, and reaps it. Never fails.
void stop_child_group(process::Child& child);

}  // namespace ondrel::plugins

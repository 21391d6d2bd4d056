/*
 * Captures a pipe in two passes through a read that retries on EINTR, first into a buffer of fixed
 * size and then into scratch space.
 */
#include "features/intel/pipe_capture.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"

namespace ondrel::intel {

namespace {

ssize_t read_some(int fd, char* buf, size_t n) {
  ssize_t r;
  do r = ::read(fd, buf, n);
  while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

std::string read_pipe_capped(UniqueFd pipe) {
  std::string kept;
  kept.resize(kPipeKeep);
  size_t held = 0;
  while (held < kPipeKeep) {
    ssize_t n = read_some(pipe.get(), kept.data() + held, kPipeKeep - held);
    // Zero is the end of the pipe and a negative result an error; both keep what was read so far.
    if (n <= 0) break;
    held += static_cast<size_t>(n);
  }
  kept.resize(held);
  char drain[8192];
  while (read_some(pipe.get(), drain, sizeof drain) > 0) {
  }
  pipe.reset();
  return text::utf8_lossy(kept);
}

}  // namespace ondrel::intel

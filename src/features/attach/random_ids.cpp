#include "features/attach/random_ids.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.hpp"
#include "features/caller/caller_registry.hpp"

namespace ondrel {

namespace {

// Fills the buffer; the errno value on failure.
int fill_random(unsigned char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::getrandom(buf + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOSYS) break;
    if (n < 0) return errno;
    got += static_cast<size_t>(n);
  }
  if (got == size) return 0;
  UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return errno;
  while (got < size) {
    ssize_t n = ::read(fd.get(), buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    got += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

std::expected<std::string, std::string> random_token() {
  unsigned char bytes[16];
  if (int err = fill_random(bytes, sizeof bytes)) return std::unexpected(write_error_text(err));
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string write_error_text(int err) {
  return "write: " + std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace ondrel

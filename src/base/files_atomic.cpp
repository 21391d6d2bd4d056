#include "base/files.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace ondrel {

namespace fs = std::filesystem;

std::expected<std::optional<std::string>, std::string> read_file_bounded(const fs::path& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(path.string() + ": " + std::strerror(errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(path.string() + " is not a regular file");
  }
  if (static_cast<size_t>(st.st_size) > limit) {
    ::close(fd);
    return std::unexpected(path.string() + " is larger than " + std::to_string(limit) + " bytes");
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::unexpected(path.string() + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      return std::unexpected(path.string() + " is larger than " + std::to_string(limit) + " bytes");
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

std::string new_random_token() {
  if (sodium_init() < 0) std::abort();
  unsigned char buf[16];
  randombytes_buf(buf, sizeof buf);
  char hex[33];
  sodium_bin2hex(hex, sizeof hex, buf, sizeof buf);
  return hex;
}

}  // namespace ondrel

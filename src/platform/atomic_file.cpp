/*
 * Replaces files whole and reads them with a size limit. A write goes to a temporary sibling, is
 * synced, and then takes the target's name, so a reader finds either the old content or the new.
 * Errors come back as sentences that start with the path.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace ondrel {

namespace fs = std::filesystem;

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The sibling shares the target's folder because rename cannot cross file systems. Process id,
  // clock and counter keep concurrent writers apart.
  fs::path tmp = path.parent_path() / ("." + path.filename().string() + "." + std::to_string(getpid()) + "." +
                                       std::to_string(ts.tv_nsec) + "." + std::to_string(counter++) + ".tmp");
  auto fail = [&](const char* what) {
    // The message is built before unlink, which may overwrite errno.
    std::string msg = path.string() + ": " + what + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return std::unexpected(msg);
  };
  // O_EXCL refuses a name that already exists. The umask may trim mode here, so fchmod sets it
  // again exactly.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  // Does not go through fail: no file was created, so there is none to remove.
  if (fd < 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
  ::fchmod(fd, mode);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return fail("write");
    }
    // A write may take only part of the bytes; the loop goes on from there.
    off += static_cast<size_t>(n);
  }
  // Synced before the rename, so that after a crash the target's name does not lead to unwritten
  // content.
  if (::fsync(fd) != 0) {
    ::close(fd);
    return fail("sync");
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  // Syncing the folder makes the rename itself durable. It is best effort, as the new file is
  // already in place.
  int dfd = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> read_file_bounded(const fs::path& path, size_t limit) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the fstat check then rejects
  // it.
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
    // Checked again while reading, because the file can grow after fstat.
    if (out.size() > limit) {
      ::close(fd);
      return std::unexpected(path.string() + " is larger than " + std::to_string(limit) + " bytes");
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

void set_aside_damaged(const fs::path& path) {
  std::error_code ec;
  fs::rename(path, fs::path(path.string() + ".damaged"), ec);
}

}  // namespace ondrel

/*
 * Reads whole regular files under a size limit. open_regular_file opens and checks the type on the
 * descriptor, read_up_to collects the bytes, and read_whole joins the two and sorts failures into
 * FileReadFault values. The public readers differ in how they treat links and how they report:
 * read_file follows links and gives an errno value, while read_file_bounded refuses them and gives
 * a Failure.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace fs = std::filesystem;

// O_NONBLOCK keeps the open from waiting on a pipe without a writer, and O_NOCTTY keeps a terminal
// from becoming the controlling one, before fstat turns both away. With follow_link, ELOOP means
// too many links in the path and is a plain failure.
std::expected<OpenedFile, FileReadError> open_regular_file(const fs::path& path, bool follow_link) {
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  OpenedFile file;
  file.fd.reset(::open(path.c_str(), flags));
  if (!file.fd) {
    if (errno == ENOENT) return std::unexpected(FileReadError{FileReadFault::missing, ENOENT});
    if (errno == ELOOP && !follow_link) return std::unexpected(FileReadError{FileReadFault::link, ELOOP});
    return std::unexpected(FileReadError{FileReadFault::failed, errno});
  }
  if (::fstat(file.fd.get(), &file.st) != 0) return std::unexpected(FileReadError{FileReadFault::failed, errno});
  if (!S_ISREG(file.st.st_mode)) return std::unexpected(FileReadError{FileReadFault::not_a_file, 0});
  return file;
}

// Stops at `max` bytes or the end of the file, whichever comes first, and does not say which.
// `expected` only sizes the first allocation.
std::expected<std::string, int> read_up_to(int fd, size_t max, size_t expected) {
  std::string data;
  data.reserve(std::min(expected, max));
  char buf[65536];
  while (data.size() < max) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

namespace {

// The whole regular file; one byte more than `limit` is read, so a file
// that grew past the limit after the size check is still seen too large.
std::expected<std::string, FileReadError> read_whole(const fs::path& path, size_t limit, bool follow_link) {
  auto file = TRY(open_regular_file(path, follow_link));
  if (static_cast<uint64_t>(file.st.st_size) > limit)
    return std::unexpected(FileReadError{FileReadFault::too_large, EFBIG});
  // With a limit of 10, a file grown to 12 bytes stops at 11 and is refused below. SIZE_MAX is
  // passed as it is, since adding 1 would wrap to 0.
  auto data = read_up_to(file.fd.get(), limit == SIZE_MAX ? limit : limit + 1,
                         static_cast<size_t>(file.st.st_size) + 1);
  if (!data) return std::unexpected(FileReadError{FileReadFault::failed, data.error()});
  if (data->size() > limit) return std::unexpected(FileReadError{FileReadFault::too_large, EFBIG});
  return std::move(*data);
}

}  // namespace

std::expected<std::string, int> read_file(const fs::path& path, size_t limit) {
  auto data = read_whole(path, limit, true);
  // not_a_file carries the error 0, so it needs a value of its own; read_file_error_text turns
  // EINVAL back into words.
  if (!data) return std::unexpected(data.error().fault == FileReadFault::not_a_file ? EINVAL : data.error().err);
  return std::move(*data);
}

std::string read_file_error_text(const fs::path& path, int err, size_t limit) {
  std::string why;
  if (err == EINVAL) why = "not a regular file";
  else if (err == EFBIG) why = "larger than " + std::to_string(limit >> 20) + " MiB";
  else why = std::generic_category().message(err);
  return text::utf8_lossy(path.native()) + ": " + why;
}

std::expected<std::optional<std::string>, Failure> read_file_bounded(const fs::path& path, size_t limit) {
  auto data = read_whole(path, limit, false);
  if (data) return std::optional<std::string>(std::move(*data));
  switch (data.error().fault) {
    // A missing file is a success with an empty optional, which callers can tell from an empty
    // file.
    case FileReadFault::missing: return std::optional<std::string>{};
    case FileReadFault::link:
    case FileReadFault::not_a_file:
      return std::unexpected(Failure(ErrorCode::damaged, path.string() + " is not a regular file"));
    case FileReadFault::too_large:
      return std::unexpected(
          Failure(ErrorCode::damaged, path.string() + " is larger than " + std::to_string(limit) + " bytes"));
    case FileReadFault::failed: break;
  }
  return std::unexpected(system_failure(data.error().err, path.string() + ": " + std::strerror(data.error().err)));
}

// Drops the reason: a missing file and a failed read both give nullopt.
std::optional<std::string> read_file_text(const fs::path& path) {
  auto data = read_file(path);
  if (!data) return std::nullopt;
  return std::move(*data);
}

}  // namespace ondrel

/*
 * Replaces a configuration file in one step, after an optional copy of the old content. The new
 * text goes to a temporary file beside the target, is synced and then renamed over it, so a reader
 * sees the old file or the new one and not a mix. The rename replaces a link at the path itself,
 * so a link that should survive has to be followed with resolve_symlink_chain before the write.
 */
#include "features/remote/ssh_config_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/failure.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace {

namespace fs = std::filesystem;

// Writes all bytes to a file created new (never through a link); the errno
// of a failure. A temporary file first replaces a leftover of an earlier
// write, and one whose write fails stays until the next write replaces it;
// a backup whose write fails is removed, so that no partial copy passes for
// a whole one.
std::expected<void, int> write_new_file(const fs::path& path, std::string_view data, bool temporary) {
  // O_EXCL below refuses an existing name, so a leftover has to go first.
  if (temporary) ::unlink(path.c_str());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      if (!temporary) ::unlink(path.c_str());
      return std::unexpected(err);
    }
    done += static_cast<size_t>(n);
  }
  // Synced before the caller renames it, so that a crash does not leave the final name on a file
  // whose data had not reached the disk.
  if (::fsync(fd.get()) != 0) {
    int err = errno;
    if (!temporary) ::unlink(path.c_str());
    return std::unexpected(err);
  }
  return {};
}

}  // namespace

fs::path resolve_symlink_chain(const fs::path& path) {
  fs::path current = path;
  for (int i = 0; i < 16; ++i) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(current, ec)) || ec) return current;
    fs::path target = fs::read_symlink(current, ec);
    if (ec) return current;
    // A relative target counts from the link's own folder: /a/x pointing to y leads to /a/y. After
    // 16 links the path reached so far is returned, which also ends a loop.
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return current;
}

std::expected<std::optional<std::string>, std::string> read_ssh_file(const fs::path& path) {
  std::error_code ec;
  // Looks at the link itself, so a dangling link becomes a read error and does not pass for a
  // missing file.
  if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
  auto read = read_file(path);
  if (!read) return std::unexpected(path.string() + " could not be read (" + error_kind_text(read.error()) + ").");
  return std::move(*read);
}

std::expected<std::optional<fs::path>, std::string> ssh_config_write_with_backup(const fs::path& path,
                                                                                 std::string_view content,
                                                                                 bool keep_backup) {
  const std::string name = text::utf8_lossy(path.filename().string());
  std::optional<fs::path> backup;
  std::error_code ec;
  if (keep_backup && fs::exists(fs::symlink_status(path, ec))) {
    auto old = read_file(path);
    if (!old)
      return std::unexpected("No backup of " + name + " could be made (" + os_error_text(old.error()) +
                             "); nothing was changed.");
    auto now = std::chrono::system_clock::now().time_since_epoch();
    long long secs = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
    const std::string stem = path.string() + ".cloud-bak-" + std::to_string(secs);
    // A name already taken moves on to the next: two backups in second 100 end in .cloud-bak-100
    // and .cloud-bak-100-2. Any other failure returns before path is touched.
    for (int n = 1;; ++n) {
      fs::path candidate = n == 1 ? fs::path(stem) : fs::path(stem + "-" + std::to_string(n));
      auto made = write_new_file(candidate, *old, false);
      if (made) {
        backup = candidate;
        break;
      }
      if (made.error() != EEXIST)
        return std::unexpected("No backup of " + name + " could be made (" + os_error_text(made.error()) +
                               "); nothing was changed.");
    }
  }
  // Kept in the same folder, since rename cannot cross file systems. The file is created with mode
  // 0600 at most, and the target takes that mode over with the rename.
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".cloud-tmp");
  if (auto written = write_new_file(temp, content, true); !written)
    return std::unexpected(os_error_text(written.error()));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(err));
  }
  return backup;
}

}  // namespace ondrel

/*
 * Writes a small fixed JSON file into the tool's data folder, but only when the tool is found and
 * that folder already exists. Whatever lies at the folder's or the marker's place is examined
 * without following a link, and a link, another kind of entry or another account's entry is
 * refused with a reason and left alone. A marker that already has the right mode and bytes is not
 * touched; otherwise a new one is written beside it and renamed over it.
 */
#include "features/companion/setup/app_presence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/failure.hpp"
#include "features/companion/client/data_dir.hpp"
#include "features/companion/client/program.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

// Compared byte for byte, line break included, so a change to this text makes the next run rewrite
// markers that hold the earlier text.
constexpr std::string_view kMarker = "{\"schema\":\"ondrel.app-presence/v1\",\"app\":\"ondrel-code\"}\n";

std::string refusal(const fs::path& p, const std::string& reason) {
  return p.string() + ": " + reason + "; left as it is";
}
std::string sys_refusal(const fs::path& p, int err) { return refusal(p, std::strerror(err)); }

}  // namespace

std::expected<void, std::string> ensure_private_folder(const fs::path& path) {
  for (;;) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::unexpected(sys_refusal(path, errno));
      if (::mkdir(path.c_str(), 0700) == 0) return {};
      // Something appeared between lstat and mkdir; going round again puts it through the same
      // checks as an entry that was there from the start.
      if (errno == EEXIST) continue;
      return std::unexpected(sys_refusal(path, errno));
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(refusal(path, "a link, not a folder"));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(refusal(path, "not a folder"));
    if (st.st_uid != ::geteuid()) return std::unexpected(refusal(path, "it belongs to another account"));
    // Only rights for group and others matter: 0755 & 077 is 055, so the mode is set to 0700,
    // while 0500 & 077 is 0 and stays.
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return std::unexpected(sys_refusal(path, errno));
    return {};
  }
}

std::expected<PresenceOutcome, std::string> write_presence_marker(bool enabled, const fs::path& base) {
  if (!enabled) return PresenceOutcome::Skipped;
  struct stat bst;
  // The data folder itself may be a link, as stat follows it, and it is never created here:
  // without it there is nothing to announce to.
  if (::stat(base.c_str(), &bst) != 0 || !S_ISDIR(bst.st_mode)) return PresenceOutcome::Skipped;
  fs::path folder = base / "app";
  TRY(ensure_private_folder(folder));
  fs::path marker = folder / "ondrel-code.json";
  struct stat st;
  // Stays true when the marker is absent or has another mode or size; only equal content clears
  // it.
  bool rewrite = true;
  if (::lstat(marker.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(sys_refusal(marker, errno));
  } else if (S_ISLNK(st.st_mode)) {
    return std::unexpected(refusal(marker, "a link, not the marker"));
  } else if (!S_ISREG(st.st_mode)) {
    return std::unexpected(refusal(marker, "not a file"));
  } else if (st.st_uid != ::geteuid()) {
    return std::unexpected(refusal(marker, "it belongs to another account"));
  } else if ((st.st_mode & 0777) == 0600 && static_cast<size_t>(st.st_size) == kMarker.size()) {
    int fd = ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(sys_refusal(marker, errno));
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Kept before close(), which may change errno.
    int err = errno;
    ::close(fd);
    if (n < 0) return std::unexpected(sys_refusal(marker, err));
    rewrite = std::string_view(buf, static_cast<size_t>(n)) != kMarker;
  }
  if (!rewrite) return PresenceOutcome::Unchanged;

  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Process number and nanoseconds make the name differ between runs, and O_EXCL below refuses a
  // name that is already taken.
  fs::path tmp = folder / (".ondrel-code.json." + std::to_string(getpid()) + "." +
                           std::to_string(ts.tv_sec >= 0 ? ts.tv_nsec : 0) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(sys_refusal(tmp, errno));
  // The bytes are flushed before the rename, so the marker's name does not come to point at
  // content that is not yet on disk.
  bool ok = ::write(fd, kMarker.data(), kMarker.size()) == static_cast<ssize_t>(kMarker.size()) && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), marker.c_str()) != 0) {
    err = ok ? errno : err;
    ::unlink(tmp.c_str());
    return std::unexpected(sys_refusal(marker, err));
  }
  // Flushes the folder entry made by the rename; a failure here is ignored because the marker is
  // already in place.
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return PresenceOutcome::Written;
}

void presence_marker_thread() {
  const bool found = locate_ondrel_program().has_value();
  (void)write_presence_marker(found, ondrel_data_dir());
}

}  // namespace ondrel

/*
 * Writes a file as a whole, on this computer or on a host through the host file service, and opens
 * files for reading without following links below a given root. A local write fills a temporary
 * file beside the target and renames it over the target, so a failed write leaves the old content
 * in place. Both kinds of write return the same record of the resulting file.
 */
#include "features/plans/safe_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "features/hostfs/client.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::expected<StatRecord, std::string> write_here(const std::string& path, const std::string& bytes,
                                                  const std::optional<std::string>& mode_from, bool mkdirs) {
  const fs::path target(path);
  const fs::path folder = target.parent_path();
  if (mkdirs && !folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
  }
  // The file takes the source's mode exactly when there is one; otherwise it
  // is an ordinary new file (0666 less the umask). With a source it starts
  // owner-only, so a private file's new bytes are never open to others.
  struct stat source{};
  // A source that cannot be examined counts as no source, and the write goes on with the ordinary
  // mode.
  const bool has_source = mode_from && ::stat(mode_from->c_str(), &source) == 0;
  // The temporary file sits in the target's own folder because rename does not work across file
  // systems.
  const fs::path temp = (folder.empty() ? fs::path(".") : folder) / nofollow_temp_name(target.filename().string());
  // With O_EXCL a name that already exists, even as a link, makes the open fail instead of being
  // written through.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, has_source ? 0600 : 0666));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  // Takes the error number as an argument, so it is read before unlink can overwrite errno.
  auto fail = [&](int err) -> std::expected<StatRecord, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(err));
  };
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    // A write may take only part of the bytes; the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  // Set after the last byte, so the wider mode never applies to a half-written file. A failure
  // here is ignored and leaves the file owner-only.
  if (has_source) (void)::fchmod(fd.get(), source.st_mode & 07777);
  // Released first so that the descriptor is not closed twice. Close can report a write error that
  // came late, so it is checked before the rename.
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  return file_size_and_mtime(path);
}

uint64_t unsigned_member(const Json& head, const char* key) {
  auto it = head.find(key);
  return it != head.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

}  // namespace

std::optional<UniqueFd> open_nofollow(const fs::path& root, const std::vector<std::string>& folders,
                                      const std::string& name) {
  // The root itself may be a link; only what lies below it may not.
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  for (const auto& f : folders) {
    // The system would stop at the NUL byte and open a shorter name than the one given.
    if (f.find('\0') != std::string::npos) return std::nullopt;
    // O_NOFOLLOW guards only the last part of a path, which is why the folders are opened one by
    // one, each relative to the one before.
    UniqueFd next(::openat(dir.get(), f.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY));
    if (next.get() < 0) return std::nullopt;
    dir = std::move(next);
  }
  if (name.find('\0') != std::string::npos) return std::nullopt;
  // O_NONBLOCK keeps the open from waiting on a named pipe that has no writer; the check below
  // then refuses the pipe.
  UniqueFd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.get() < 0) return std::nullopt;
  struct stat st{};
  // Asked of the open descriptor, so the answer is about the very file that is returned. A file
  // with a second hard link is refused, as it may also be reachable from outside the root.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return std::nullopt;
  return file;
}

std::expected<StatRecord, std::string> hostfs_write_file(HostFileService& host_files, const HostArg& host,
                                                         const std::string& path, const std::string& bytes,
                                                         const std::optional<std::string>& mode_from, bool mkdirs) {
  if (!host) return write_here(path, bytes, mode_from, mkdirs);
  Json request = {{"op", "write"}, {"path", path}, {"mode_from", nullptr}, {"mkdirs", mkdirs}};
  if (mode_from) request["mode_from"] = *mode_from;
  auto reply = TRY(sentence_only(hostfs_call(host_files, *host, request, bytes, false)));
  // Reached only after a successful reply; a copy cached earlier would show the old content.
  forget_cached_file(host_files, *host, path);
  StatRecord r;
  auto real = reply.head.find("real");
  // Without a resolved path in the reply, the requested path stands in for it.
  r.real = real != reply.head.end() && real->is_string() ? real->get<std::string>() : path;
  r.size = unsigned_member(reply.head, "size");
  r.mtime_ms = unsigned_member(reply.head, "mtime_ms");
  r.exists = r.file = true;
  return r;
}

}  // namespace ondrel

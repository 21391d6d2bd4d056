/*
 * Opens a file only when its owner and mode bits, and those of its folder, pass the ownership
 * rule, then reads or copies it through that same descriptor. open_own_file returns the descriptor
 * together with its fstat result, and the other functions work from that pair instead of looking
 * the path up again. A copy goes through read_own_file first, so the size limit applies to it as
 * well.
 */
#include "base/own_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

bool ours_or_root(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

// Why the entry (a folder or the file) cannot be taken as the application's
// own, or none when it can.
std::optional<std::string> foreign(const struct stat& st, const std::string& what) {
  if (!ours_or_root(st)) return what + " belongs to another account";
  // Mode 0755 has neither write bit and passes; 0775 has the group's and is refused.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return what + " can be changed by other accounts";
  return std::nullopt;
}

}  // namespace

std::expected<OwnFile, Failure> open_own_file(const fs::path& path) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // The folder stays open so that its check and the openat below concern the same directory, even
  // if the path is renamed in between.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return std::unexpected(Failure(ErrorCode::not_installed, path.string() + " is not there"));
    return std::unexpected(system_failure(errno, folder.string() + ": " + std::strerror(errno)));
  }
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(system_failure(errno, std::strerror(errno)));
  if (auto why = foreign(st, "its folder " + folder.string())) return std::unexpected(Failure(*why));
  OwnFile file;
  // O_NONBLOCK keeps the open from waiting on a FIFO before the regular-file test can refuse it.
  // O_NOFOLLOW makes a link in the last component fail with ELOOP, which gets its own message
  // below.
  file.fd.reset(
      ::openat(dir.get(), path.filename().c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.fd) {
    if (errno == ENOENT) return std::unexpected(Failure(ErrorCode::not_installed, path.string() + " is not there"));
    if (errno == ELOOP) return std::unexpected(Failure(path.string() + " is a link"));
    return std::unexpected(system_failure(errno, path.string() + ": " + std::strerror(errno)));
  }
  if (::fstat(file.fd.get(), &file.st) != 0) return std::unexpected(system_failure(errno, std::strerror(errno)));
  if (!S_ISREG(file.st.st_mode)) return std::unexpected(Failure(path.string() + " is not a regular file"));
  if (auto why = foreign(file.st, path.string())) return std::unexpected(Failure(*why));
  return file;
}

bool own_file_executable(const OwnFile& file) {
  // For a file of root's seen from another account the bit for others decides, so a root-owned
  // file with mode 0750 counts as not executable.
  return (file.st.st_mode & (file.st.st_uid == ::geteuid() ? S_IXUSR : S_IXOTH)) != 0;
}

std::expected<std::string, Failure> read_own_file(const OwnFile& file, size_t limit) {
  if (static_cast<uint64_t>(file.st.st_size) > limit) return std::unexpected(Failure("the file is too large"));
  // The offset belongs to the descriptor and survives earlier reads, so each read starts by
  // rewinding.
  if (::lseek(file.fd.get(), 0, SEEK_SET) != 0) return std::unexpected(system_failure(errno, std::strerror(errno)));
  // Asking for one byte beyond the limit reveals a file that grew after its fstat; it is then
  // refused instead of being cut short.
  auto data = read_up_to(file.fd.get(), limit + 1, static_cast<size_t>(file.st.st_size));
  if (!data) return std::unexpected(system_failure(data.error(), std::strerror(data.error())));
  if (data->size() > limit) return std::unexpected(Failure("the file is too large"));
  return std::move(*data);
}

std::expected<fs::path, Failure> copy_own_file(const OwnFile& file, const fs::path& folder, const std::string& name,
                                               mode_t mode, size_t limit) {
  const std::string bytes = TRY(read_own_file(file, limit));
  auto dir = open_private_folder(folder);
  if (!dir) return std::unexpected(system_failure(dir.error(), folder.string() + ": " + std::strerror(dir.error())));
  UniqueFd there(::openat(dir->get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st{};
  // Mode and size are compared first, so the old copy's bytes are read only when it could still be
  // identical.
  if (there && ::fstat(there.get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == mode &&
      static_cast<size_t>(st.st_size) == bytes.size()) {
    if (auto old = read_up_to(there.get(), bytes.size() + 1, bytes.size()); old && *old == bytes) return folder / name;
  }
  there.reset();
  const auto put = write_file_at(dir->get(), name, bytes, mode, /*replace=*/true);
  if (put.code != NofollowCode::done)
    return std::unexpected(system_failure(put.error, (folder / name).string() + ": " + error_kind_text(put.error)));
  // The mode is set on the open file, whatever the umask.
  UniqueFd made(::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (made && ::fchmod(made.get(), mode) != 0) return std::unexpected(system_failure(errno, std::strerror(errno)));
  return folder / name;
}

}  // namespace ondrel

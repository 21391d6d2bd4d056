#include "features/docs/doc_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "features/cloud/host_folder.hpp"
#include "features/hostfs/helpers.hpp"
#include "features/session_data/artifacts.hpp"
#include "features/tasks/task_list.hpp"
#include "features/terminals/pty/terminal.hpp"

namespace ondrel::docs {

namespace {

std::string extension_of(const std::string& rel) {
  std::string name = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  // Bytes that are no text make no extension.
  std::string ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return {};
  return text::ascii_lower(ext);
}

std::optional<std::string> image_mime(const std::string& ext) {
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "gif") return "image/gif";
  if (ext == "svg") return "image/svg+xml";
  return std::nullopt;
}

FileContent missing() { return FileContent{"missing", "", "", 0}; }

// A file that grew past its cap between the look at its size and the read.
Failure grew_past_cap() { return Failure(ErrorCode::too_large, "too large"); }

// A real path that is not known lies inside nothing.
bool inside(const std::string& real_folder, const std::string& real_path) {
  if (real_folder.empty() || real_path.empty()) return false;
  std::string base = real_folder.ends_with('/') ? real_folder : real_folder + "/";
  return real_path == real_folder || real_path.starts_with(base);
}

std::optional<std::string> real_path_of(const std::string& path, int& err) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) {
    err = errno;
    return std::nullopt;
  }
  std::string out(real);
  std::free(real);
  return out;
}

// The file a path leads to, links followed, read only when it lies inside
// the folder: the path is resolved and checked, and the file opened is
// checked again by its descriptor, so a link swapped in between leads
// nowhere else.
std::expected<FileContent, Failure> read_here(const std::string& folder, const std::string& rel) {
  int err = 0;
  auto real_folder = real_path_of(folder, err);
  if (!real_folder) return std::unexpected(std::string("folder not found"));
  // A path that cannot be resolved (not there, a link loop, a name too
  // long) leads to no file.
  auto real = real_path_of((folder.ends_with('/') ? folder : folder + "/") + rel, err);
  if (!real) return missing();
  if (!inside(*real_folder, *real)) return std::unexpected(std::string(kNotInside));
  UniqueFd file(::open(real->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    // Resolved a moment ago: a file gone since is a read that failed.
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(Failure(ErrorCode::missing, "missing"));
    if (errno == ELOOP) return std::unexpected(std::string(kNotInside));
    return std::unexpected(std::string(std::strerror(errno)));
  }
  auto opened = real_path_of("/proc/self/fd/" + std::to_string(file.get()), err);
  if (!opened || !inside(*real_folder, *opened)) return std::unexpected(std::string(kNotInside));
  struct stat fst{};
  if (::fstat(file.get(), &fst) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (S_ISDIR(fst.st_mode)) return FileContent{"dir", "", "", 0};
  // The kind comes from the file the path leads to, not from a link's name.
  const std::string ext = extension_of(*real);
  // A pipe or a device is refused unread, so it cannot hold the command.
  if (!S_ISREG(fst.st_mode)) return std::unexpected(Failure(ErrorCode::not_a_file, "not a file"));
  auto image = image_mime(ext);
  const uint64_t cap = image ? kDocImageMax : kDocTextMax;
  const uint64_t size = static_cast<uint64_t>(fst.st_size);
  if (size > cap) return FileContent{"too_large", image.value_or(""), "", size};
  auto bytes = read_up_to(file.get(), cap + 1, size);
  if (!bytes) return std::unexpected(std::string(std::strerror(bytes.error())));
  if (bytes->size() > cap) return std::unexpected(grew_past_cap());
  if (image) return FileContent{"image", *image, base64_encode(*bytes), size};
  if (text::is_valid_utf8(*bytes)) return FileContent{"text", ext, *bytes, size};
  return FileContent{"binary", ext, "", size};
}

// The file is read only once the host has told where the path leads and
// that lies inside the folder's real path (the one the folder check found):
// a look that fails, or that tells no real path, reads nothing, so a link
// out of the project is never followed unchecked.
std::expected<FileContent, Failure> read_on_host(HostFileService& host_files, const std::string& host,
                                                 const std::string& real_folder, const std::string& folder,
                                                 const std::string& rel) {
  if (real_folder.empty()) return std::unexpected(std::string(kNotInside));
  const std::string path = (folder.ends_with('/') ? folder : folder + "/") + rel;
  // A look that gets no answer finds nothing there, as for the folder.
  auto items = hostfs_read_items(host_files, host, {path});
  const StatRecord st = !items || items->empty() ? StatRecord{} : std::move(items->front());
  if (!st.exists) return missing();
  if (!inside(real_folder, st.real)) return std::unexpected(std::string(kNotInside));
  if (st.dir) return FileContent{"dir", "", "", 0};
  // The file read, and the kind told by its name, are those of the real
  // path checked above, not of a link met on the way.
  return TRY(session_data::read_file_for_view(host_files, host, st.real));
}

}  // namespace

std::optional<std::string> doc_relative_path(std::string_view path) {
  std::string_view p = text::trim(path);
  while (p.starts_with("./")) p.remove_prefix(2);
  if (p.empty() || p.starts_with('/')) return std::nullopt;
  std::string rel(p);
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start) == "..") return std::nullopt;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return rel;
}

std::expected<FileContent, Failure> read_doc_file(HostFileService& host_files, const std::optional<std::string>& host,
                                                  const std::string& folder, std::string_view path) {
  // The folder first: one that cannot be resolved (or a name holding a NUL
  // byte, which names none) answers so whatever the path. On a host it must
  // be a folder there, and a host that does not answer finds none; here a
  // root that resolves to a file leaves every path below it missing.
  const Failure not_found("folder not found");
  if (folder.find('\0') != std::string::npos) return std::unexpected(not_found);
  std::string real_folder;
  if (host) {
    // The code of a host that is not reached goes beside the sentence, so
    // the page can tell it from a folder that is not there.
    auto real = host_folder_real_path(host_files, *host, folder);
    if (!real)
      return std::unexpected(
          real.error().code == ErrorCode::no_folder ? not_found : Failure(real.error().code, not_found.sentence));
    real_folder = std::move(*real);
  } else {
    int err = 0;
    if (!real_path_of(folder, err)) return std::unexpected(not_found);
  }
  auto rel = doc_relative_path(path);
  if (!rel) return std::unexpected(std::string(kNotInside));
  // The system reads a name only up to a NUL byte: one holding it names no
  // file, rather than the shorter name before it.
  if (rel->find('\0') != std::string::npos) return missing();
  return host ? read_on_host(host_files, *host, real_folder, folder, *rel) : read_here(folder, *rel);
}

}  // namespace ondrel::docs

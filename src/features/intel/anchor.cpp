#include "features/intel/anchor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/text.hpp"
#include "features/hostfs/helpers.hpp"

namespace ondrel::intel {

namespace {

namespace fs = std::filesystem;

AnchorPreview refused(const std::string& reason) { return AnchorRefused{{}, std::nullopt, false, reason}; }
AnchorPreview refused_at(const std::string& path, const std::string& reason) {
  return AnchorRefused{{}, path, false, reason};
}
AnchorPreview gone() { return AnchorRefused{{}, std::nullopt, true, "This file no longer exists."}; }

constexpr const char* kOutside = "Outside the project folder.";
constexpr const char* kNotAFile = "Not a file.";
constexpr const char* kTooLarge = "Too large to preview here. Open it instead.";
constexpr const char* kBinary = "No preview for this file type. Open it instead.";
// The read's own words, where the file changed after it was looked up.
constexpr const char* kReadMissing = "missing";
constexpr const char* kReadNotAFile = "not a file";
constexpr const char* kReadTooLarge = "too large";

// The root itself or a path below it, compared by components.
bool within(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // a trailing separator
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

std::string target_of(const std::string& root, const std::string& path) {
  return path.starts_with('/') ? path : (fs::path(root) / path).string();
}

// The system would read a name only up to a NUL, so a name holding one
// names nothing of its own and is never looked up.
bool names_nothing(const std::string& name) { return name.find('\0') != std::string::npos; }

AnchorPreview content_answer(const std::string& path, std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) return refused_at(path, kBinary);
  return AnchorShown{{}, path, text::utf8_lossy(bytes)};
}

// On this computer the target's kind and size are looked up at its resolved
// path first, in the order the refusals are told. The file is then opened
// there without following a link, and the opened file's own path is
// checked, so a name swapped for a link between the check and the read
// cannot lead out. What changes in between (the file deleted, replaced or
// grown past the cap) is told as the read's own error, with the path.
AnchorPreview local_preview(const std::string& folder, const std::string& path) {
  std::error_code ec;
  if (names_nothing(folder) || !fs::exists(folder, ec)) return refused("folder not found");
  fs::path root = fs::canonical(folder, ec);
  if (ec) return refused("folder not found");
  if (names_nothing(path)) return gone();
  fs::path real = fs::canonical(target_of(root.string(), path), ec);
  if (ec) return gone();
  if (!within(root, real)) return refused(kOutside);
  struct stat st{};
  if (::lstat(real.c_str(), &st) != 0) return gone();
  if (S_ISLNK(st.st_mode)) return refused(kOutside);  // swapped in since it was resolved
  if (!S_ISREG(st.st_mode)) return refused(kNotAFile);
  const std::string shown = real.string();
  if (static_cast<uint64_t>(st.st_size) > kPreviewByteCap) return refused_at(shown, kTooLarge);
  auto opened = open_regular_file(real, false);
  if (!opened) {
    switch (opened.error().fault) {
      case FileReadFault::missing: return refused_at(shown, kReadMissing);
      case FileReadFault::link: return refused(kOutside);
      case FileReadFault::not_a_file: return refused_at(shown, kReadNotAFile);
      default: return refused_at(shown, error_kind_text(opened.error().err));
    }
  }
  fs::path held = fs::read_symlink("/proc/self/fd/" + std::to_string(opened->fd.get()), ec);
  if (ec || !within(root, held)) return refused(kOutside);
  if (static_cast<uint64_t>(opened->st.st_size) > kPreviewByteCap) return refused_at(shown, kReadTooLarge);
  auto bytes = read_up_to(opened->fd.get(), kPreviewByteCap + 1, static_cast<size_t>(opened->st.st_size));
  if (!bytes) return refused_at(shown, error_kind_text(bytes.error()));
  if (bytes->size() > kPreviewByteCap) return refused_at(shown, kReadTooLarge);
  return content_answer(shown, *bytes);
}

AnchorPreview host_preview(HostFileService& host_files, const std::string& host, const std::string& folder,
                           const std::string& path) {
  HostArg h = host;
  if (names_nothing(folder)) return refused("folder not found");
  StatRecord dir = stat_path(host_files, h, folder);
  if (!dir.exists) return refused("folder not found");
  const std::string root = dir.real.empty() ? folder : dir.real;
  if (names_nothing(path)) return gone();
  StatRecord target = stat_path(host_files, h, target_of(root, path));
  // The service does not look past its own folders: such a target exists or
  // not, but it is outside the project either way.
  if (target.outside) return refused(kOutside);
  if (!target.exists) return gone();
  if (target.real.empty() || !within(root, target.real)) return refused(kOutside);
  if (!target.file) return refused(kNotAFile);
  if (target.size > kPreviewByteCap) return refused_at(target.real, kTooLarge);
  auto bytes = read_file_capped(host_files, h, target.real, kPreviewByteCap);
  if (!bytes) return refused_at(target.real, bytes.error().sentence);
  return content_answer(target.real, *bytes ? **bytes : std::string());
}

}  // namespace

AnchorPreview anchor_preview(HostFileService& host_files, const std::optional<std::string>& host,
                             const std::string& folder, const std::string& path) {
  if (host) return host_preview(host_files, *host, folder, path);
  return local_preview(folder, path);
}

Json anchor_file_preview(HostFileService& host_files, const std::optional<std::string>& host, const std::string& folder,
                         const std::string& path) {
  return write_record(anchor_preview(host_files, host, folder, path));
}

}  // namespace ondrel::intel

#include "features/git/file_sides.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "features/git/runners.hpp"

namespace ondrel::git {

namespace {

constexpr std::string_view kNotRepo = "This folder is not a git repository.";
constexpr std::string_view kNotFile = "Not a file of this repository.";

struct Side {
  std::string content;  // empty when only the size is known
  uint64_t size = 0;
};

FileSide side_of(const std::optional<Side>& s) { return s ? file_side(s->content, s->size) : std::nullopt; }

// A blob's size first, so a large one is never read just to be called too
// large. Only a blob is a side: a folder's tree is no file, whatever its
// size.
std::optional<Side> read_blob_side(const std::string& top, const std::string& name) {
  if (!run_git(top, {"cat-file", "-e", name})) return std::nullopt;
  auto kind = git_output(top, {"cat-file", "-t", name});
  if (!kind || *kind != "blob") return std::nullopt;
  auto size_text = git_output(top, {"cat-file", "-s", name});
  if (!size_text) return std::nullopt;
  uint64_t size = 0;
  for (char c : *size_text) {
    if (c < '0' || c > '9') return std::nullopt;
    size = size * 10 + static_cast<uint64_t>(c - '0');
  }
  if (size > kSideLimit) return Side{{}, size};
  auto blob = read_blob_if_present(top, name);
  if (!blob) return std::nullopt;
  uint64_t n = blob->size();
  return Side{std::move(*blob), n};
}

// The worktree file, reached one folder at a time without following any
// link; at most the limit plus one byte is read. A path that ends in "/"
// names a folder, never a file.
std::optional<Side> read_worktree_side(const std::string& top, std::string_view path) {
  if (path.ends_with('/')) return std::nullopt;
  UniqueFd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") parts.emplace_back(piece);
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::nullopt;
    dir = std::move(next);
  }
  UniqueFd fd(::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto on_disk = static_cast<uint64_t>(st.st_size);
  if (on_disk > kSideLimit) return Side{{}, on_disk};
  auto bytes = read_up_to(fd.get(), kSideLimit + 1, static_cast<size_t>(on_disk));
  if (!bytes) return std::nullopt;
  if (bytes->size() > kSideLimit) {
    // It grew while it was read.
    struct stat now{};
    uint64_t size = ::fstat(fd.get(), &now) == 0 ? static_cast<uint64_t>(now.st_size) : bytes->size();
    return Side{{}, std::max<uint64_t>(size, bytes->size())};
  }
  uint64_t n = bytes->size();
  return Side{std::move(*bytes), n};
}

}  // namespace

FileSide file_side(std::string_view content, uint64_t size) {
  if (size > kSideLimit) return SideTooLarge{{}, size};
  if (content.substr(0, kBinaryProbe).find('\0') != std::string_view::npos) return SideBinary{{}, size};
  return SideText{process::utf8_lossy(content)};
}

Json file_side_value(std::string_view content, uint64_t size) { return write_record(file_side(content, size)); }

Json file_side_value(const std::optional<std::string>& content) {
  if (!content) return Json(nullptr);
  return file_side_value(*content, content->size());
}

std::expected<FileSides, std::string> read_file_sides(const std::string& cwd, const std::string& path, bool staged,
                                                      const std::optional<std::string>& orig) {
  std::error_code ec;
  if (cwd.empty() || !std::filesystem::is_directory(cwd, ec)) return std::unexpected(std::string(kNotRepo));
  auto top = git_output(cwd, {"rev-parse", "--show-toplevel"});
  if (!top || top->empty()) return std::unexpected(std::string(kNotRepo));
  if (!is_plain_relative_path(path) || (orig && !is_plain_relative_path(*orig)))
    return std::unexpected(std::string(kNotFile));
  const std::string& old_name = orig ? *orig : path;

  // The index version is named with its stage (":0:"), so a file whose name
  // looks like a stage number ("1:x") is still read as a path.
  std::optional<Side> before, after;
  if (staged) {
    before = read_blob_side(*top, "HEAD:" + old_name);
    after = read_blob_side(*top, ":0:" + path);
  } else {
    before = read_blob_side(*top, ":0:" + path);
    if (!before) before = read_blob_side(*top, "HEAD:" + path);
    after = read_worktree_side(*top, path);
  }
  return FileSides{side_of(before), side_of(after), process::utf8_lossy((std::filesystem::path(*top) / path).string())};
}

std::expected<Json, std::string> file_sides(const std::string& cwd, const std::string& path, bool staged,
                                            const std::optional<std::string>& orig) {
  return write_record(TRY(read_file_sides(cwd, path, staged, orig)));
}

}  // namespace ondrel::git

#include "features/answer_page/answer_page.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;

namespace ondrel::answer_page {

namespace {

constexpr std::string_view kSaveFailed = "The page could not be saved: ";

std::string sys_error(int err) { return std::error_code(err, std::generic_category()).message(); }

bool ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string_view drop_leading_space(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  return s;
}

// Writes, sets the kept mode, flushes, closes and renames; the errno of
// the first failure.
int commit_page_file(UniqueFd fd, std::string_view text, std::optional<mode_t> kept_mode, const fs::path& temp,
                     const fs::path& target, const fs::path& folder) {
  FILE* f = ::fdopen(fd.get(), "wb");
  if (!f) return errno;
  fd.release();
  int err = 0;
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0) err = errno ? errno : EIO;
  if (!err && kept_mode && ::fchmod(::fileno(f), *kept_mode) != 0) err = errno;
  if (!err && ::fsync(::fileno(f)) != 0) err = errno;
  if (std::fclose(f) != 0 && !err) err = errno;
  if (err) return err;
  if (::rename(temp.c_str(), target.c_str()) != 0) return errno;
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
  return 0;
}

// The file name cut to at most 232 bytes, at a character boundary.
std::string cut_name(std::string_view name) {
  if (name.size() <= 232) return std::string(name);
  size_t i = 0, keep = 0;
  while (i < name.size()) {
    size_t before = i;
    text::next_code_point(name, i);
    if (i > 232) break;
    keep = i;
    (void)before;
  }
  return std::string(name.substr(0, keep));
}

}  // namespace

bool is_drawn_diagram(std::string_view t) {
  if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
  t = drop_leading_space(t);
  if (t.size() < 4) return false;
  if (t.starts_with("<?xml") && t.size() > 5 && (ascii_space(t[5]) || t.substr(5, 2) == "?>")) {
    size_t end = t.find("?>");
    if (end == std::string_view::npos) return false;
    t = drop_leading_space(t.substr(end + 2));
    if (t.size() < 4) return false;
  }
  if (!t.starts_with("<svg") || t.size() == 4) return false;
  char next = t[4];
  if (!ascii_space(next) && next != '/' && next != '>') return false;
  while (!t.empty() && ascii_space(t.back())) t.remove_suffix(1);
  if (t.find("<?") != std::string_view::npos) return false;
  if (size_t last = t.rfind("</svg>"); last != std::string_view::npos) return last + 6 == t.size();
  return t.size() >= 2 && t.find('>') == t.size() - 1 && t.ends_with("/>");
}

std::expected<void, std::string> save_answer_page(const std::string& path_text, std::string_view text) {
  if (!path_text.starts_with('/')) return std::unexpected("The page can only be saved to a full path.");
  const fs::path path(path_text);
  const std::string name = path.filename().string();
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) ext.clear();
  ext = text::ascii_lower(ext);
  if (ext != "html" && ext != "htm" && ext != "svg")
    return std::unexpected("The page can only be saved as an .html file.");
  if (ext == "svg" && !is_drawn_diagram(text))
    return std::unexpected("Only a drawn diagram can be saved as an .svg file.");
  if (text.size() > kPageCap) return std::unexpected("The page is too large to save (more than 8 MB).");
  // The system would read such a path only up to the NUL, and so save
  // under another name than the one checked above.
  if (path_text.find('\0') != std::string::npos) return std::unexpected(std::string(kSaveFailed) + sys_error(EINVAL));
  const fs::path folder = path.parent_path();
  struct stat st{};
  if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected("The folder to save in does not exist.");
  std::optional<mode_t> kept_mode;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::unexpected("A folder of that name is already there.");
    if (S_ISREG(st.st_mode)) kept_mode = st.st_mode & 0777;
  }
  if (!text::is_valid_utf8(name)) return std::unexpected("The file name cannot be used.");

  const std::string stem = cut_name(name);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path temp = folder / ("." + stem + "." + new_random_token().substr(0, 16) + ".part");
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
      if (errno == EEXIST) continue;
      return std::unexpected(std::string(kSaveFailed) + sys_error(errno));
    }
    if (int err = commit_page_file(std::move(fd), text, kept_mode, temp, path, folder)) {
      (void)::unlink(temp.c_str());
      return std::unexpected(std::string(kSaveFailed) + sys_error(err));
    }
    return {};
  }
  return std::unexpected(std::string(kSaveFailed) + "no free temporary name.");
}

}  // namespace ondrel::answer_page

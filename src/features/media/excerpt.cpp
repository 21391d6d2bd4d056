/*
 * Builds the short text excerpt of a file, on this machine or on a host. A request is resolved to
 * a path and checked for the session, its kind is judged again from the path the check returned,
 * and the file may then be withheld; a file that passes all this and counts as text is read.
 * Outcomes such as missing, hidden or binary are flags in the returned record, while refusals and
 * system errors come back as failures. A host's file is copied here before it is read.
 */
#include "features/media/excerpt.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstring>

#include "base/failure.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/hostfs/host_files.hpp"
#include "features/hostfs/media_check.hpp"
#include "features/media/cache.hpp"
#include "features/media/info.hpp"
#include "features/media/withhold.hpp"
#include "features/media_paths/media.hpp"

namespace ondrel::media {

namespace {

// Matched without the dot against a lower-cased name, so an entry with a capital letter would
// match nothing.
constexpr std::array kTextExtensions = {
    "c",    "h",    "r",    "md",    "js",    "ts",    "rs",    "py",    "rb",     "go",     "kt",      "cc",
    "cs",   "sh",   "pl",   "txt",   "mdx",   "rst",   "log",   "csv",   "tsv",    "yml",    "ini",     "cfg",
    "xml",  "htm",  "css",  "mjs",   "cjs",   "jsx",   "tsx",   "cpp",   "hpp",    "php",    "zsh",     "sql",
    "lua",  "vue",  "text", "adoc",  "json",  "yaml",  "toml",  "conf",  "html",   "scss",   "java",    "bash",
    "fish", "diff", "dart", "jsonl", "swift", "proto", "patch", "scala", "ndjson", "svelte", "graphql", "markdown"};
// Compared with the whole lower-cased name: "Makefile" counts as text, "readme.foo" does not.
constexpr std::array kTextNames = {"readme", "license", "makefile", "changelog", "dockerfile"};

// Where the bytes stop being valid UTF-8: npos when they are valid, the
// position of a character cut off by the end of the buffer as `cut`.
size_t invalid_at(std::string_view s, bool& cut) {
  cut = false;
  size_t i = 0;
  while (i < s.size()) {
    auto step = text::decode_utf8(s, i);
    if (!step.ok) {
      // The decoder stops at the end of the bytes when every byte present
      // fits the sequence: only then, and only after a byte that can begin
      // a character, was a character cut off.
      const auto lead = static_cast<unsigned char>(s[i]);
      // C0, C1 and F5 to FF never begin valid UTF-8. A buffer ending in E2 82, two bytes of a
      // sequence of three, ends in a cut character; a lone 80 at the end does not.
      cut = lead >= 0xC2 && lead <= 0xF4 && i + step.len == s.size();
      return i;
    }
    i += step.len;
  }
  return std::string_view::npos;
}

}  // namespace

std::string excerpt_kind_for_path(std::string_view path) {
  if (auto kind = media_kind_for_path(path)) return *kind;
  std::string name = text::ascii_lower(file_name_of(path));
  if (size_t dot = name.rfind('.'); dot != std::string::npos) {
    std::string_view ext = std::string_view(name).substr(dot + 1);
    for (auto e : kTextExtensions)
      if (ext == e) return "text";
  }
  for (auto n : kTextNames)
    if (name == n) return "text";
  return "file";
}

Excerpt new_excerpt_record(const std::string& path) {
  Excerpt e;
  e.path = path;
  e.name = file_name_of(path);
  e.kind = excerpt_kind_for_path(path);
  return e;
}

std::expected<void, Failure> read_text_excerpt(const std::string& path, uint64_t size, Excerpt& record) {
  // A path may have become a link or a pipe since it was checked: the name
  // is not followed, a pipe does not block, and only a regular file is read.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (raw < 0) return std::unexpected(system_failure(errno, std::strerror(errno)));
  UniqueFd fd(raw);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_failure(errno, std::strerror(errno)));
  // The open descriptor is asked, not the path, so the answer is about the very file that is read
  // next.
  if (!S_ISREG(st.st_mode)) return std::unexpected(system_failure(EINVAL, std::strerror(EINVAL)));
  auto read = read_up_to(fd.get(), kExcerptBytes, static_cast<size_t>(std::min<uint64_t>(size, kExcerptBytes)));
  if (!read) return std::unexpected(system_failure(read.error(), std::strerror(read.error())));
  std::string bytes = std::move(*read);
  // NUL is valid UTF-8, so the check further down would let it through.
  if (bytes.find('\0') != std::string::npos) {
    record.binary = true;
    return {};
  }
  // A file of 500 bytes read in full is whole; one of 40000 yields at most 32768 bytes and is not.
  const bool whole = bytes.size() >= size;
  bool cut = false;
  if (size_t bad = invalid_at(bytes, cut); bad != std::string::npos) {
    // Only a partial read may end inside a character. When 32768 bytes end in E2 82, the bad
    // position is 32766 and those two bytes are dropped; a bad byte anywhere else makes the file
    // binary.
    if (whole || !cut) {
      record.binary = true;
      return {};
    }
    bytes.resize(bad);
  }
  bool truncated = false;
  size_t lines = 0, at = 0;
  // Stops with `at` on the 200th line feed, so the cut below drops that line feed and all after
  // it.
  for (; at < bytes.size(); ++at)
    if (bytes[at] == '\n' && ++lines == kExcerptLines) break;
  if (lines == kExcerptLines) {
    bytes.resize(at);
    truncated = true;
  } else if (!whole) {
    // The last line of a partial read may be incomplete and is dropped; without a line feed the
    // one long line is kept as far as it goes.
    if (size_t nl = bytes.rfind('\n'); nl != std::string::npos) bytes.resize(nl);
    truncated = true;
  }
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
  record.text = std::move(bytes);
  record.truncated = truncated;
  return {};
}

std::expected<Excerpt, Failure> media_excerpt(HostFileService& host_files, const std::string& cwd,
                                              const std::string& session, const std::string& path,
                                              const std::optional<std::string>& host, const CtxReadAsker& ask) {
  if (!host) {
    Excerpt j = new_excerpt_record(resolve_media_path(cwd, path));
    auto check = check_local_media_path(cwd, session, path, true);
    if (check.kind == LocalMedia::Kind::refused) return std::unexpected(check.refusal);
    if (check.kind == LocalMedia::Kind::missing) {
      j.missing = true;
      return j;
    }
    uint64_t size = static_cast<uint64_t>(check.st.st_size);
    // The check follows links, so the kind is judged again: a link "a.txt" to "b.png" becomes an
    // "image" and is not read. `path` and `name` keep what was asked for.
    j.kind = excerpt_kind_for_path(check.path);
    j.size = size;
    // Asked before reading, so the record of a withheld file carries no text.
    if (auto reason = media_withhold_reason(host_files, std::nullopt, cwd, check.path, size, file_mtime_ns(check.st),
                                            {}, ask)) {
      j.hidden = *reason;
      return j;
    }
    if (j.kind == "text") TRY(read_text_excerpt(check.path, size, j));
    return j;
  }
  std::string full = resolve_host_media_path(cwd, path);
  Excerpt j = new_excerpt_record(full);
  auto check = check_media_path(host_files, host, cwd, session, full, true);
  if (check.kind == MediaCheck::Kind::Refused) return std::unexpected(check.refusal);
  if (check.kind == MediaCheck::Kind::NotFound) {
    j.missing = true;
    return j;
  }
  j.kind = excerpt_kind_for_path(check.path);
  j.size = check.size;
  if (auto reason = media_withhold_reason(host_files, host, cwd, check.path, check.size, check.mtime_ns, {}, ask)) {
    j.hidden = *reason;
    return j;
  }
  if (j.kind != "text") return j;
  // Tested before the copy, so nothing is fetched for a larger file.
  if (check.size > kHostTextLimit) {
    j.too_large = true;
    return j;
  }
  auto copy = TRY(
      cache_remote_file(host_files, media_data_dir().value_or(app_data_dir()), host, check.path, kHostTextLimit));
  TRY(read_text_excerpt(copy, check.size, j));
  return j;
}

}  // namespace ondrel::media

/*
 * Works out what a viewer needs to know about a media file and decides whether a session may see
 * it. media_facts resolves the path, checks it, then tests size, withholding and, for a PDF, its
 * pages; a test that fails ends the chain with a record saying why, and a token is registered only
 * at the end. Local files are judged by check_local_media_path once links are resolved, host files
 * by the host's check and then through a copy made here.
 */
#include "features/media/info.hpp"

#include <filesystem>

#include "base/failure.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/hostfs/host_files.hpp"
#include "features/hostfs/media_check.hpp"
#include "features/media/cache.hpp"
#include "features/media/registry.hpp"
#include "features/media/render.hpp"
#include "features/media/withhold.hpp"
#include "features/media_paths/media.hpp"

namespace ondrel::media {

namespace fs = std::filesystem;

namespace {

// Adds digits at the front, lowest first and without padding: 0x1A3 grows as "3", "a3", "1a3".
// Zero needs its own answer because the loop would leave the text empty.
std::string hex128(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out.insert(out.begin(), "0123456789abcdef"[static_cast<unsigned>(v & 0xF)]);
    v >>= 4;
  }
  return out;
}

// Whether `file` lies under `folder` (component by component).
bool lies_under(const fs::path& file, const fs::path& folder) {
  // Names are compared as they stand, so both paths must be canonical. "/w/ab" is not under
  // "/w/a", because "ab" differs from "a".
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (d->empty()) continue;  // a trailing "/"
    if (f == file.end() || *f != *d) return false;
  }
  // A folder does not lie under itself: something of the file's path must be left over.
  return f != file.end();
}

// Resolves links so that the folder can be compared with a canonical file path; a path that is
// missing or no directory yields none.
std::optional<fs::path> canonical_folder(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec || !fs::is_directory(c, ec)) return std::nullopt;
  return c;
}

MediaFacts blank_info(const std::string& path, const std::string& kind) {
  MediaFacts m;
  m.path = path;
  m.name = file_name_of(path);
  m.kind = kind;
  return m;
}

// A PDF's pages and their shape; a PDF that cannot be drawn gets the note
// instead (and no token).
bool count_pages(MediaFacts& j, const fs::path& pdf, const ProgramSearch& programs) {
  auto facts = pdf_page_facts(pdf, programs);
  if (!facts) {
    j.note = facts.error();
    return false;
  }
  j.pages = facts->pages;
  // A shape that is not positive stays unset, and the PDF still counts as drawable.
  if (facts->aspect > 0) j.aspect = facts->aspect;
  return true;
}

std::filesystem::path data_dir_for_copies() { return media_data_dir().value_or(app_data_dir()); }

}  // namespace

// Every kind but "pdf" shares the image limit, "svg" included.
uint64_t size_limit_of(std::string_view kind) { return kind == "pdf" ? kPdfLimit : kImageLimit; }

std::string mime_for_path(std::string_view path) {
  size_t dot = path.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : text::ascii_lower(path.substr(dot + 1));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "heic") return "image/heic";
  if (ext == "heif") return "image/heif";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "pdf") return "application/pdf";
  return "application/octet-stream";
}

// A new size or a new time changes the version: 1024 bytes at 255 ns give "400-ff".
std::string media_version(uint64_t size, unsigned __int128 mtime_ns) { return hex128(size) + "-" + hex128(mtime_ns); }

std::string file_name_of(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Links and ".." stay in the result until a check resolves them. A bare "~" is taken as a name in
// the folder.
std::string resolve_media_path(const std::string& folder, const std::string& path) {
  if (path.size() >= 2 && path.starts_with("~/")) {
    auto home = text::env_text("HOME").value_or("");
    return (fs::path(home) / path.substr(2)).string();
  }
  if (path.starts_with('/')) return path;
  if (folder.ends_with('/')) return folder + path;
  return folder + "/" + path;
}

// "~/" is kept as it is, since HOME here is not the host's. The folder "/" is emptied first, so
// "a.png" in it gives "/a.png" and not "//a.png".
std::string resolve_host_media_path(const std::string& folder, const std::string& path) {
  if (path.starts_with('/') || (path.size() >= 2 && path.starts_with("~/"))) return path;
  std::string f = folder;
  while (f.ends_with('/')) f.pop_back();
  return f + "/" + path;
}

LocalMedia check_local_media_path(const std::string& folder, const std::string& session, const std::string& path,
                                  bool any_kind) {
  // Starts out as missing, so the early bare returns below mean that the path did not resolve or
  // is no regular file.
  LocalMedia out;
  std::string full = resolve_media_path(folder, path);
  if (!any_kind && !media_kind_for_path(full)) {
    out.kind = LocalMedia::Kind::refused;
    out.refusal = kNotMedia;
    return out;
  }
  std::error_code ec;
  auto canonical = fs::canonical(full, ec);
  if (ec) return out;
  if (::stat(canonical.c_str(), &out.st) != 0 || !S_ISREG(out.st.st_mode)) return out;
  auto refuse = [&] {
    out.kind = LocalMedia::Kind::refused;
    out.refusal = kNotSessionMedia;
    return out;
  };
  // The name asked for has passed above; the target of a link must pass too, or "a.png" leading to
  // "notes.txt" would be allowed.
  if (!any_kind && !media_kind_for_path(canonical.string())) return refuse();
  // The set compares text, so it must hold the canonical path for this to match.
  bool allowed = media_path_allowed(session, canonical.string());
  if (!allowed) {
    if (auto data = media_data_dir())
      if (auto att = canonical_folder(*data / "attachments")) allowed = lies_under(canonical, *att);
  }
  if (!allowed) {
    std::string f = folder;
    while (f.ends_with('/')) f.pop_back();
    // The folder "/" has become empty and is skipped. A link to "/" shows only after resolving,
    // when no relative path remains; without both tests such a session could show every file.
    if (!f.empty())
      if (auto dir = canonical_folder(f); dir && dir->has_relative_path()) allowed = lies_under(canonical, *dir);
  }
  if (!allowed) return refuse();
  out.kind = LocalMedia::Kind::allowed;
  out.path = canonical.string();
  return out;
}

std::expected<MediaFacts, std::string> media_facts(HostFileService& host_files, const std::string& cwd,
                                                   const std::string& session, const std::string& path,
                                                   const std::optional<std::string>& host,
                                                   const ProgramSearch& programs, const CtxReadAsker& ask) {
  if (!host) {
    std::string full = resolve_media_path(cwd, path);
    auto kind = media_kind_for_path(full);
    if (!kind) return std::unexpected(std::string(kNotMedia));
    MediaFacts j = blank_info(full, *kind);
    auto check = check_local_media_path(cwd, session, path, false);
    if (check.kind == LocalMedia::Kind::refused) return std::unexpected(check.refusal);
    if (check.kind == LocalMedia::Kind::missing) {
      j.missing = true;
      return j;
    }
    uint64_t size = static_cast<uint64_t>(check.st.st_size);
    auto mtime = file_mtime_ns(check.st);
    j.size = size;
    j.v = media_version(size, mtime);
    // Size and version are already set, so a file that is too large still reports them.
    if (size > size_limit_of(*kind)) {
      j.too_large = true;
      return j;
    }
    if (auto reason = media_withhold_reason(host_files, std::nullopt, cwd, check.path, size, mtime, {}, ask)) {
      j.hidden = *reason;
      return j;
    }
    if (*kind == "pdf" && !count_pages(j, check.path, programs)) return j;
    // Reached only when nothing above returned, which is why the earlier records have an empty
    // token.
    j.token = register_media_token(check.path, cwd, *kind, mime_for_path(check.path), std::nullopt);
    return j;
  }
  auto kind = media_kind_for_path(path);
  if (!kind) return std::unexpected(std::string(kNotMedia));
  std::string full = resolve_host_media_path(cwd, path);
  MediaFacts j = blank_info(full, *kind);
  auto check = check_media_path(host_files, host, cwd, session, full, false);
  if (check.kind == MediaCheck::Kind::Refused) return std::unexpected(check.refusal);
  if (check.kind == MediaCheck::Kind::NotFound) {
    j.missing = true;
    return j;
  }
  j.size = check.size;
  j.v = media_version(check.size, check.mtime_ns);
  uint64_t limit = size_limit_of(*kind);
  if (check.size > limit) {
    j.too_large = true;
    return j;
  }
  if (auto reason = media_withhold_reason(host_files, host, cwd, check.path, check.size, check.mtime_ns, {}, ask)) {
    j.hidden = *reason;
    return j;
  }
  // From here on the copy is used: its pages are counted and the token names it, while the origin
  // keeps the host's path, size and time as they were checked.
  auto copy = TRY(sentence_only(cache_remote_file(host_files, data_dir_for_copies(), host, check.path, limit)));
  if (*kind == "pdf" && !count_pages(j, copy, programs)) return j;
  j.token = register_media_token(copy, cwd, *kind, mime_for_path(check.path),
                                 RemoteOrigin{*host, check.path, check.size, check.mtime_ns});
  return j;
}

std::expected<Json, std::string> media_info(HostFileService& host_files, const std::string& cwd,
                                            const std::string& session, const std::string& path,
                                            const std::optional<std::string>& host, const ProgramSearch& programs,
                                            const CtxReadAsker& ask) {
  return write_record(TRY(media_facts(host_files, cwd, session, path, host, programs, ask)));
}

}  // namespace ondrel::media

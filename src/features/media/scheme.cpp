/*
 * Answers a request address with a file's bytes, a rendering or an error status.
 * serve_media_request resolves the token, checks the file by its name, asks whether it may be
 * shown, and only then reads the query and renders or reads. The facts from that first check are
 * kept to the end: they go into the cache path and are compared with the file once it is opened.
 * 404 stands for an unknown token or an unfit file, 403 for a withheld one, 410 for a cancelled
 * request and 422 for a failed rendering or read.
 */
#include "features/media/scheme.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <expected>
#include <limits>

#include "base/failure.hpp"
#include "base/files.hpp"
#include "features/media/cache.hpp"
#include "features/media/info.hpp"
#include "features/media/registry.hpp"
#include "features/media/render.hpp"
#include "features/media/withhold.hpp"

namespace ondrel::media {

namespace {

// The comparison is strict: an image of exactly 1048576 bytes is still sent whole when a thumbnail
// is asked for, unless it is HEIC or HEIF.
constexpr uint64_t kThumbAbove = 1048576;

// The whole text must be one number that fits T: "7" and "+7" give 7, while "", "-1", "12px" and
// an overflowing value give nothing, as if the key were absent.
template <class T>
std::optional<T> parse_number(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
  T out{};
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

// The facts of the file behind a token, read without following a link at
// its name, so nothing is opened before the file may be shown.
std::optional<struct stat> media_file_facts(const std::string& path, uint64_t limit) {
  // lstat describes a link itself, which then fails the regular-file test. A missing file, a
  // folder and a file over the limit all look the same to the caller.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit)
    return std::nullopt;
  return st;
}

// Device and inode reveal a file put in place of the old one; size and mtime reveal one rewritten
// in place.
bool same_version(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && file_mtime_ns(a) == file_mtime_ns(b);
}

// The bytes of the very file that was checked: opened without following a
// link and without blocking on a pipe. A read that fails (the file is gone
// by now, or the system refuses it) gives 422 with the system's words;
// anything else at its name (a link, a folder, another or a changed file)
// is not the file that was screened and is refused as 404.
std::expected<std::string, MediaResponse> read_checked(const std::string& path, const struct stat& checked) {
  auto refused = [] { return std::unexpected(media_response(404, "text/plain", {})); };
  auto failed = [](int err) { return std::unexpected(media_response(422, "text/plain", std::strerror(err))); };
  auto opened = open_regular_file(path);
  if (!opened) {
    const auto fault = opened.error().fault;
    if (fault == FileReadFault::failed || fault == FileReadFault::missing) return failed(opened.error().err);
    return refused();
  }
  // Compares the facts of the opened file, so a swap between the lstat and the open is noticed.
  // From here the bytes come from the descriptor, not the name.
  if (!same_version(opened->st, checked)) return refused();
  const auto size = static_cast<size_t>(checked.st_size);
  auto bytes = read_up_to(opened->fd.get(), size, size);
  if (!bytes) return failed(bytes.error());
  // Fewer bytes mean the file shrank after the check. A part of it must not go out, since a 200
  // answer may be cached for a year.
  if (bytes->size() != size) return refused();
  return std::move(*bytes);
}

// A rendering's cache file, whole.
std::optional<std::string> read_rendering(const std::filesystem::path& cache) {
  // Failure is left to the caller: the PDF branch answers 422, the image branch goes on to the
  // original file.
  auto opened = open_regular_file(cache);
  if (!opened) return std::nullopt;
  const auto size = static_cast<size_t>(opened->st.st_size);
  auto bytes = read_up_to(opened->fd.get(), size, size);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

MediaResponse media_response(int status, std::string_view content_type, std::string body) {
  MediaResponse r;
  r.status = status;
  // The policy matters most for SVG, which is sent as it is: it may use inline styles but can
  // neither run scripts nor load anything. Only a 200 may be stored, so an error is asked for
  // again the next time.
  r.headers = {{"Content-Type", std::string(content_type)},
               {"X-Content-Type-Options", "nosniff"},
               {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox"},
               {"Cache-Control", status == 200 ? "private, max-age=31536000, immutable" : "no-store"}};
  r.body = std::move(body);
  return r;
}

// Unknown keys and pieces without "=" are skipped. The last of several equal keys counts even if
// it is unreadable: "w=300&w=x" leaves `w` empty.
MediaQuery parse_media_query(std::string_view query) {
  MediaQuery q;
  while (true) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (size_t eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
      if (key == "g") q.g = parse_number<uint64_t>(value);
      else if (key == "w") q.w = parse_number<uint32_t>(value);
      else if (key == "page") q.page = parse_number<uint32_t>(value);
      else if (key == "thumb") q.thumb = parse_number<uint32_t>(value);
    }
    // Must come before the remove_prefix: npos + 1 wraps to 0, and the loop would read the same
    // piece forever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return q;
}

std::string media_token_of_uri(std::string_view uri) {
  if (size_t scheme = uri.find("://"); scheme != std::string_view::npos) {
    uri.remove_prefix(scheme + 3);
    size_t slash = uri.find('/');
    uri = slash == std::string_view::npos ? std::string_view() : uri.substr(slash);
  }
  uri = uri.substr(0, uri.find_first_of("?#"));
  while (uri.starts_with('/')) uri.remove_prefix(1);
  return std::string(uri);
}

MediaResponse serve_media_request(HostFileService& host_files, std::string_view uri, const ProgramSearch& programs,
                                  const CtxReadAsker& ask) {
  auto bare = [](int status) { return media_response(status, "text/plain", {}); };
  std::string token = media_token_of_uri(uri);
  // A copy, so the token can be retired or refreshed by others while this request runs.
  auto entry = media_token_entry(token);
  if (!entry) return bare(404);
  auto st = media_file_facts(entry->path, size_limit_of(entry->kind));
  if (!st) return bare(404);
  const uint64_t size = static_cast<uint64_t>(st->st_size);
  const auto mtime = file_mtime_ns(*st);
  // For a host file the question names the host's own path, size and mtime, not those of the local
  // copy that was checked above.
  std::optional<std::string> reason =
      entry->remote
          ? media_withhold_reason(host_files, entry->remote->host, entry->session_folder, entry->remote->path,
                                  entry->remote->size, entry->remote->mtime_ns, {}, ask)
          : media_withhold_reason(host_files, std::nullopt, entry->session_folder, entry->path, size, mtime, {}, ask);
  if (reason) return bare(403);
  size_t q = uri.find('?');
  MediaQuery query = parse_media_query(q == std::string_view::npos ? std::string_view() : uri.substr(q + 1));
  // Asked after the withhold check, which can take a while, so a viewer who has moved on meanwhile
  // costs no rendering.
  if (media_request_cancelled(token, query.g)) return bare(410);

  // A rendering stops as soon as the viewer has moved on from its request.
  CancelCheck cancelled = [&token, g = query.g] { return media_request_cancelled(token, g); };
  if (entry->kind == "pdf") {
    uint32_t page = query.page.value_or(0);
    // The clamped width also goes into the cache path, so requests for 3000 and 5000 pixels share
    // the 2400 rendering. 50 becomes 120.
    uint32_t width = query.w ? std::clamp<uint32_t>(*query.w, 120, 2400) : 1200;
    auto cache = media_cache_path(entry->path, size, mtime, page_variant(page, width), "png");
    if (!cache) return media_response(422, "text/plain", "no cache");
    auto png = render_pdf_page(entry->path, *cache, page, width, cancelled, programs);
    if (png) {
      if (auto bytes = read_rendering(*png)) return media_response(200, "image/png", std::move(*bytes));
      return media_response(422, "text/plain", "The page's picture could not be read.");
    }
    if (png.error().code == ErrorCode::cancelled) return bare(410);
    return media_response(422, "text/plain", png.error().sentence);
  }
  if (entry->kind == "image") {
    const bool heic = entry->mime == "image/heic" || entry->mime == "image/heif";
    // A 500 kB PNG with "thumb=320" is sent whole, a HEIC of that size gets a thumbnail. "thumb=0"
    // still counts as asking and is clamped to 64.
    const bool thumb = query.thumb && (size > kThumbAbove || heic);
    const uint32_t width = query.thumb ? std::clamp<uint32_t>(*query.thumb, 64, 1600) : 0;
    if (thumb || heic) {
      // Without a cache path, or when the conversion or the reading of its result fails, control
      // falls through to the original bytes below; a cancel is the exception and ends in 410.
      if (auto cache = media_cache_path(entry->path, size, mtime, thumb_variant(thumb, width, "full"), "jpg")) {
        auto jpg = convert_image(entry->path, entry->mime, *cache, thumb, width, cancelled, programs);
        if (jpg)
          if (auto bytes = read_rendering(*jpg)) return media_response(200, "image/jpeg", std::move(*bytes));
        if (!jpg && jpg.error().code == ErrorCode::cancelled) return bare(410);
      }
    }
  }
  // Reached by SVGs, by images that need no conversion and by those whose conversion failed.
  auto bytes = read_checked(entry->path, *st);
  if (!bytes) return std::move(bytes.error());
  return media_response(200, entry->mime, std::move(*bytes));
}

}  // namespace ondrel::media

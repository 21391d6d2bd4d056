#include "features/media/scheme.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/fd.hpp"
#include "features/media/cache.hpp"
#include "features/media/info.hpp"
#include "features/media/registry.hpp"
#include "features/media/render.hpp"
#include "features/media/withhold.hpp"

namespace ondrel::media {

namespace {

constexpr uint64_t kThumbAbove = 1048576;

template <class T>
std::optional<T> parse_number(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
  T out{};
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

// The file behind a token, opened without following a link at its name and
// without blocking on a pipe, checked on the open descriptor.
struct OpenMedia {
  UniqueFd fd;
  struct stat st{};
};

std::optional<OpenMedia> open_media(const std::string& path, uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  OpenMedia m{UniqueFd(fd), {}};
  if (::fstat(fd, &m.st) != 0 || !S_ISREG(m.st.st_mode) || static_cast<uint64_t>(m.st.st_size) > limit)
    return std::nullopt;
  return m;
}

// The file itself is handed over open, so its bytes are streamed to the
// web view rather than held whole in memory.
MediaResponse file_stream(OpenMedia m, const std::string& mime) {
  MediaResponse r = media_response(200, mime, {});
  r.file_length = static_cast<uint64_t>(m.st.st_size);
  r.file = std::move(m.fd);
  return r;
}

}  // namespace

MediaResponse media_response(int status, std::string_view content_type, std::string body) {
  MediaResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::string(content_type)},
               {"X-Content-Type-Options", "nosniff"},
               {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox"},
               {"Cache-Control", status == 200 ? "private, max-age=31536000, immutable" : "no-store"}};
  r.body = std::move(body);
  return r;
}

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
  auto entry = media_token_entry(token);
  if (!entry) return bare(404);
  const uint64_t limit = size_limit_of(entry->kind);
  auto opened = open_media(entry->path, limit);
  if (!opened) return bare(404);
  const uint64_t size = static_cast<uint64_t>(opened->st.st_size);
  const auto mtime = file_mtime_ns(opened->st);
  std::optional<std::string> reason =
      entry->remote
          ? media_withhold_reason(host_files, entry->remote->host, entry->session_folder, entry->remote->path,
                                  entry->remote->size, entry->remote->mtime_ns, {}, ask)
          : media_withhold_reason(host_files, std::nullopt, entry->session_folder, entry->path, size, mtime, {}, ask);
  if (reason) return bare(403);
  size_t q = uri.find('?');
  MediaQuery query = parse_media_query(q == std::string_view::npos ? std::string_view() : uri.substr(q + 1));
  if (media_request_cancelled(token, query.g)) return bare(410);

  // A rendering stops as soon as the viewer has moved on from its request.
  CancelCheck cancelled = [&token, g = query.g] { return media_request_cancelled(token, g); };
  // A rendering is a cache file, streamed like the file itself.
  auto rendered = [](const std::filesystem::path& cache, std::string_view mime) -> std::optional<MediaResponse> {
    auto made = open_media(cache.string(), UINT64_MAX);
    if (!made) return std::nullopt;
    return file_stream(std::move(*made), std::string(mime));
  };
  if (entry->kind == "pdf") {
    uint32_t page = query.page.value_or(0);
    uint32_t width = query.w ? std::clamp<uint32_t>(*query.w, 120, 2400) : 1200;
    auto cache = media_cache_path(entry->path, size, mtime, page_variant(page, width), "png");
    if (!cache) return media_response(422, "text/plain", "no cache");
    auto png = render_pdf_page(entry->path, *cache, page, width, cancelled, programs);
    if (png) {
      if (auto r = rendered(*png, "image/png")) return std::move(*r);
      return media_response(422, "text/plain", "The page's picture could not be read.");
    }
    if (png.error().code == ErrorCode::cancelled) return bare(410);
    return media_response(422, "text/plain", png.error().sentence);
  }
  if (entry->kind == "image") {
    const bool heic = entry->mime == "image/heic" || entry->mime == "image/heif";
    const bool thumb = query.thumb && (size > kThumbAbove || heic);
    const uint32_t width = query.thumb ? std::clamp<uint32_t>(*query.thumb, 64, 1600) : 0;
    if (thumb || heic) {
      if (auto cache = media_cache_path(entry->path, size, mtime, thumb_variant(thumb, width, "full"), "jpg")) {
        auto jpg = convert_image(entry->path, entry->mime, *cache, thumb, width, cancelled, programs);
        if (jpg)
          if (auto r = rendered(*jpg, "image/jpeg")) return std::move(*r);
        if (!jpg && jpg.error().code == ErrorCode::cancelled) return bare(410);
      }
    }
  }
  return file_stream(std::move(*opened), entry->mime);
}

}  // namespace ondrel::media

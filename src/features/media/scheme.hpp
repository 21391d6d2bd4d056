// The "cloudmedia" scheme: a request names a media token, never a path, and
// is answered with the file's bytes, a rendering of it or a bare status,
// with headers that forbid sniffing, scripts and shared caching. The file
// is checked afresh at every request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/media/render.hpp"
#include "features/media/withhold.hpp"

namespace ondrel {
class HostFileService;
}  // namespace ondrel

namespace ondrel::media {

struct MediaResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, with Content-Type first
  std::string body;
};

struct MediaQuery {
  std::optional<uint64_t> g;
  std::optional<uint32_t> w, page, thumb;
};

MediaResponse media_response(int status, std::string_view content_type, std::string body);
MediaQuery parse_media_query(std::string_view query);
// The token of a request address ("cloudmedia://localhost/<token>?…").
std::string media_token_of_uri(std::string_view uri);

// Renderings use the programs found on `programs` (none: the person's PATH);
// whether the file may be shown is asked with `ask`.
MediaResponse serve_media_request(HostFileService& host_files, std::string_view uri,
                                  const ProgramSearch& programs = std::nullopt, const CtxReadAsker& ask = {});

}  // namespace ondrel::media

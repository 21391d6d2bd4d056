/*
 * Prepares the media cache, then installs the scheme handler, which answers 503 once the host file
 * service is gone.
 */
#include "features/media/start.hpp"

#include "app_api/media_scheme.hpp"
#include "features/media/cache.hpp"
#include "features/media/scheme.hpp"

namespace ondrel::media {

void start(const std::filesystem::path& data, std::weak_ptr<HostFileService> host_files) {
  rotate_media_cache(data);
  set_media_scheme_handler([host_files = std::move(host_files)](std::string_view uri) {
    // The lock keeps the service alive until this request is answered.
    auto files = host_files.lock();
    auto r = files ? serve_media_request(*files, uri) : media_response(503, "text/plain", {});
    return SchemeAnswer{r.status, std::move(r.headers), std::move(r.body)};
  });
}

}  // namespace ondrel::media

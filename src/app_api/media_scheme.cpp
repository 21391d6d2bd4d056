/*
 * Holds one process-wide media handler behind a mutex and passes each URI to it.
 */
#include "app_api/media_scheme.hpp"

#include <mutex>

namespace ondrel {

namespace {
std::mutex g_mu;
MediaSchemeHandler g_handler;
}  // namespace

void set_media_scheme_handler(MediaSchemeHandler handler) {
  std::lock_guard lk(g_mu);
  g_handler = std::move(handler);
}

SchemeAnswer answer_media_scheme(std::string_view uri) {
  MediaSchemeHandler handler;
  {
    // The lock covers only the copy, so a slow handler holds up neither other requests nor a
    // replacement.
    std::lock_guard lk(g_mu);
    handler = g_handler;
  }
  if (!handler) return {};
  return handler(uri);
}

}  // namespace ondrel

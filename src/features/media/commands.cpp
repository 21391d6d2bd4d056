// The media commands: facts and excerpts of a session's files, opening them
// in the desktop's programs, and cancelling a viewer's older page requests
// (the handler of the "cloudmedia" scheme is set at start-up). Arguments are
// checked on the calling thread; the work runs on the blocking pool.
#include <exception>

#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "features/media/excerpt.hpp"
#include "features/media/info.hpp"
#include "features/media/open.hpp"
#include "features/media/registry.hpp"

namespace ondrel::media {

namespace {

NullAnswer null_or_error(const std::expected<void, Failure>& r) {
  TRY(r);
  return nullptr;
}

// The work on the blocking pool; what it throws is its failure.
template <class F>
auto guarded(F&& f) -> std::invoke_result_t<F> {
  try {
    return Runtime::global().block_on(std::forward<F>(f));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

void register_commands(Dispatcher& d) {
  d.async("media_info", {"cwd", "session", "path", "host"},
          [](AppState& s, std::string cwd, std::optional<std::string> session, std::string path,
             std::optional<std::string> host) -> std::expected<MediaFacts, Failure> {
            auto h = TRY(normalize_host_arg(host));
            return guarded([&]() -> std::expected<MediaFacts, Failure> {
              return TRY(media_facts(*s.host_files, cwd, session.value_or(""), path, h));
            });
          });
  d.async("media_excerpt", {"cwd", "session", "path", "host"},
          [](AppState& s, std::string cwd, std::optional<std::string> session, std::string path,
             std::optional<std::string> host) -> std::expected<Excerpt, Failure> {
            auto h = TRY(normalize_host_arg(host));
            return guarded([&]() -> std::expected<Excerpt, Failure> {
              return TRY(media_excerpt(*s.host_files, cwd, session.value_or(""), path, h));
            });
          });
  d.async("media_open", {"cwd", "session", "path", "reveal", "host"},
          [](AppState& s, std::string cwd, std::optional<std::string> session, std::string path, bool reveal,
             std::optional<std::string> host) -> NullAnswer {
            auto h = TRY(normalize_host_arg(host));
            return guarded([&] {
              return null_or_error(open_media_file(*s.host_files, cwd, session.value_or(""), path, reveal, h));
            });
          });
  d.async("review_open_external", {"cwd", "path", "host"},
          [](AppState& s, std::string cwd, std::string path, std::optional<std::string> host) -> NullAnswer {
            auto h = TRY(normalize_host_arg(host));
            return guarded([&] { return null_or_error(open_changed_file_external(*s.host_files, cwd, path, h)); });
          });
  d.sync("media_cancel", {"token", "gen"}, [](std::string token, uint64_t gen) -> NullAnswer {
    cancel_media_requests(token, gen);
    return nullptr;
  });
}

}  // namespace ondrel::media

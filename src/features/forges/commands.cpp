// Pull-request review on the project's forge: who is signed in, a request in
// detail, verdicts, the reviewed merge and self-check shots. Failures of the
// work answer {"ok": false, "reason": ...}; only bad arguments reject a call.
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "base/runtime.hpp"
#include "features/forges/review.hpp"

namespace ondrel {

namespace {

// Runs `work` for a valid place on the blocking pool. Work that fails there
// (it threw) answers {"ok": false} with the failure's own text.
template <typename F>
auto for_place(const std::optional<std::string>& host, F&& work)
    -> std::expected<decltype(work(forges::Place{})), Failure> {
  using Answer = decltype(work(forges::Place{}));
  auto place = normalize_host_arg(host);
  if (!place) return forges::refused(place.error());
  return Runtime::global().block_on_or([&]() -> Answer { return work(*place); },
                                       [](const std::string& why) -> Answer { return forges::refused(why); });
}

void register_review_commands(Dispatcher& d) {
  d.async("pr_review_me", {"cwd", "host"}, [](AppState& s, std::string cwd, std::optional<std::string> host) {
    return for_place(host, [&](const forges::Place& place) { return forges::review_me(*s.host_files, place, cwd); });
  });
  d.async("pr_review_detail", {"cwd", "host", "number"},
          [](AppState& s, std::string cwd, std::optional<std::string> host, uint64_t number) {
            return for_place(host, [&](const forges::Place& place) {
              return forges::review_detail(*s.host_files, place, cwd, number);
            });
          });
  d.async("pr_review_verdict", {"cwd", "host", "number", "sha", "accept", "reason"},
          [](AppState& s, std::string cwd, std::optional<std::string> host, uint64_t number, std::string sha,
             bool accept, std::optional<std::string> reason) {
            return for_place(host, [&](const forges::Place& place) {
              return forges::review_verdict(*s.host_files, place, cwd, number, sha, accept, reason);
            });
          });
  d.async("pr_review_merge", {"cwd", "host", "number", "sha"},
          [](AppState& s, std::string cwd, std::optional<std::string> host, uint64_t number, std::string sha) {
            return for_place(host, [&](const forges::Place& place) {
              return forges::review_merge(*s.host_files, place, cwd, number, sha);
            });
          });
  d.async("pr_review_upload", {"cwd", "host", "secret", "file"},
          [](AppState& s, std::string cwd, std::optional<std::string> host, std::string secret, std::string file) {
            return for_place(host, [&](const forges::Place& place) {
              return forges::review_shot(*s.host_files, place, cwd, secret, file);
            });
          });
}

}  // namespace

namespace forges {

void register_commands(Dispatcher& d) { register_review_commands(d); }

}  // namespace forges

}  // namespace ondrel

// The Landing commands: the status and where it comes from, one task's place
// in the landing queue, and the answers to landing-overlap questions.
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/runtime.hpp"
#include "features/hotspot_hints/hotspots.hpp"
#include "features/landing/landing_overlap.hpp"
#include "features/landing/landing_source.hpp"
#include "features/landing/tamber_client.hpp"

namespace ondrel::landing {

namespace {

NullAnswer done(std::expected<void, Failure> r) {
  TRY(r);
  return nullptr;
}

}  // namespace

void register_commands(Dispatcher& d) {
  d.async("landing_status", {}, [](AppHandle& app) -> std::expected<StatusAnswer, Failure> {
    start_landing_poller(app);
    if (auto kept = latest_status_answer()) return *kept;
    try {
      // The one read (a file, or the team address through curl) waits on
      // the blocking pool, not on a runtime worker.
      return Runtime::global().block_on([] { return fetch_landing_status().first; });
    } catch (const std::exception&) {
      return StatusFailed{.error = "Could not read the Landing status."};
    }
  });
  d.sync("landing_source", {}, []() -> std::expected<SourceView, Failure> { return landing_source_record(); });
  d.sync("landing_source_set", {"url", "tokenEnv"},
         [](std::optional<std::string> url, std::optional<std::string> token_env)
             -> std::expected<SourceView, Failure> { return TRY(save_landing_source_record(url, token_env)); });
  d.sync("landing_task", {"number", "branch", "project"},
         [](uint64_t number, std::optional<std::string> branch, std::optional<std::string> project)
             -> std::expected<TaskLookup, Failure> { return find_task_landing(number, branch, project); });
  // Both read files, and a host's status over ssh: on the blocking pool.
  d.async("landing_answer", {"id", "choice"}, [](std::string id, std::string choice) -> NullAnswer {
    return Runtime::global().block_on([&] { return done(landing_answer_body(id, choice)); });
  });
  d.async("landing_open", {"id", "number", "host"},
          [](AppState& s, std::string id, uint64_t number, std::optional<std::string> host) -> NullAnswer {
            return Runtime::global().block_on([&] { return done(landing_open_body(*s.host_files, id, number, host)); });
          });
  // The tasks read as their record (an object, or an array of 2 to 4
  // values); the first that does not read fails the call.
  d.async("tamber_task_lands", {"tasks"}, [](std::vector<TaskReq> tasks) -> std::expected<TaskLandsAnswer, Failure> {
    return Runtime::global().block_on_or([&] { return tamber_task_lands_body(tasks); },
                                         [](const std::string&) -> TaskLandsAnswer {
                                           return LandsError{.error = std::string(kLandingUnreachable)};
                                         });
  });
  d.async("tamber_land", {"task", "number", "headSha", "branch", "url"},
          [](std::string task, uint64_t number, std::string head_sha, std::optional<std::string> branch,
             std::optional<std::string> url) -> std::expected<LandAnswer, Failure> {
            TaskReq req{std::move(task), number, std::move(branch), std::move(url)};
            return Runtime::global().block_on_or([&] { return tamber_land_body(req, head_sha); },
                                                 [](const std::string&) -> std::expected<LandAnswer, std::string> {
                                                   return std::unexpected(std::string(kLandingUnreachable));
                                                 });
          });
}

}  // namespace ondrel::landing

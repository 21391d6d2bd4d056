// The team stop commands: this computer's stop, the hosts' stops and the
// cloud's stop of the whole team.
#include <exception>

#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/runtime.hpp"
#include "features/team_stop/cloud_stop.hpp"
#include "features/team_stop/freeze.hpp"
#include "features/team_stop/hosts.hpp"

namespace ondrel::team_stop {

namespace {

// Runs the work on the blocking pool; a job that fails answers `on_fail`.
template <class T, class F>
T blocking(F&& work, T on_fail) {
  try {
    return Runtime::global().block_on(std::forward<F>(work));
  } catch (...) {
    return on_fail;
  }
}

// Stands in when a cloud job throws. With `browser` false the record leaves that field out.
const CloudStopAnswer kCloudNoAnswer = CloudStopFailed{CloudFailed::unreachable, "Ondrel did not answer.", false};

}  // namespace

void register_commands(Dispatcher& d) {
  d.sync("team_stop_local", {}, []() -> std::expected<LocalStop, Failure> {
    // A missing `hosts` is left out of the record, so this answer carries the stop alone.
    return LocalStop{read_local_freeze(freeze_path()), std::nullopt};
  });
  d.async("team_stop_freeze", {"reason", "hosts"},
          [](AppState& s, std::string reason,
             std::optional<std::vector<std::string>> hosts) -> std::expected<LocalStop, Failure> {
            // The local stop comes first, and a failure here returns before any host is called.
            // The record may be an earlier one that was still in force; that one, not the new
            // reason, then goes to the hosts.
            auto record = TRY(set_local_freeze(freeze_path(), reason, now_text()));
            HostStops out_hosts;
            if (hosts && !hosts->empty())
              out_hosts = blocking([&] { return freeze_hosts(*s.host_files, *hosts, record); }, HostStops{});
            // `hosts` is set here even when none were named, so the answer carries an empty map. A
            // host job that throws looks the same, while the local stop stands.
            return LocalStop{record, std::move(out_hosts)};
          });
  d.async("team_stop_thaw", {"hosts"},
          [](AppState& s, std::optional<std::vector<std::string>> hosts) -> std::expected<LocalStop, Failure> {
            // When the local lift fails the hosts are not called and keep their stops.
            TRY(clear_local_freeze(freeze_path()));
            HostStops out_hosts;
            if (hosts && !hosts->empty())
              out_hosts = blocking([&] { return thaw_hosts(*s.host_files, *hosts); }, HostStops{});
            return LocalStop{std::nullopt, std::move(out_hosts)};
          });
  d.async("team_stop_live", {}, []() -> std::expected<LiveStopAnswer, Failure> {
    // A job that throws answers "not known" (`stopped` null), never "not stopped".
    return blocking([] { return team_stop_live_status(); }, LiveStopAnswer{LiveStopUnknown{}});
  });
  d.async("team_stop_cloud", {"reason", "web"},
          [](std::string reason, std::optional<std::string> web) -> std::expected<CloudStopAnswer, Failure> {
            // A reason that is blank or too long fails here, before the tool is started.
            auto cleaned = TRY(check_stop_reason(reason));
            return blocking([&] { return run_cloud_stop_command(cloud_stop_args(cleaned), web); }, kCloudNoAnswer);
          });
  d.async("team_stop_cloud_release", {"slug", "web", "note"},
          [](std::string slug, std::optional<std::string> web,
             std::optional<std::string> note) -> std::expected<CloudStopAnswer, Failure> {
            // A slug of spaces or control characters alone comes out empty and is refused before
            // the tool runs.
            std::string name = clip_text_trimmed(slug, kTeamNameMax);
            if (name.empty()) return std::unexpected(std::string("Type the team's name to release the stop."));
            auto clipped = clip_release_note(note);
            return blocking([&] { return run_cloud_stop_command(cloud_release_args(name, clipped), web); },
                            kCloudNoAnswer);
          });
}

}  // namespace ondrel::team_stop

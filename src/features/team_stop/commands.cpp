// The team stop commands: this computer's stop, the hosts' stops and the
// cloud's stop of the whole team.
#include <exception>

#include "app/dispatch.hpp"
#include "base/failure.hpp"
#include "base/runtime.hpp"
#include "features/team_stop/cloud_stop.hpp"
#include "features/team_stop/freeze.hpp"
#include "features/team_stop/hosts.hpp"

namespace ondrel::team_stop {

namespace {

// Runs the work on the blocking pool; a job that fails answers `on_fail`.
template <class F>
Json blocking(F&& work, Json on_fail) {
  try {
    return Runtime::global().block_on(std::forward<F>(work));
  } catch (...) {
    return on_fail;
  }
}

Json frozen_value(const std::optional<Freeze>& f) { return f ? freeze_to_value(*f) : Json(nullptr); }

const Json kCloudNoAnswer = Json{{"cloud", "unreachable"}, {"why", "Ondrel did not answer."}};

}  // namespace

void register_commands(Dispatcher& d) {
  d.sync("team_stop_local", {},
         []() -> Answer { return Json{{"frozen", frozen_value(read_local_freeze(freeze_path()))}}; });
  d.async("team_stop_freeze", {"reason", "hosts"},
          [](std::string reason, std::optional<std::vector<std::string>> hosts) -> Answer {
            auto record = TRY(set_local_freeze(freeze_path(), reason, now_text()));
            Json out_hosts = Json::object();
            if (hosts && !hosts->empty())
              out_hosts = blocking([&] { return freeze_hosts(*hosts, record); }, Json::object());
            return Json{{"frozen", freeze_to_value(record)}, {"hosts", out_hosts}};
          });
  d.async("team_stop_thaw", {"hosts"}, [](std::optional<std::vector<std::string>> hosts) -> Answer {
    TRY(clear_local_freeze(freeze_path()));
    Json out_hosts = Json::object();
    if (hosts && !hosts->empty()) out_hosts = blocking([&] { return thaw_hosts(*hosts); }, Json::object());
    return Json{{"frozen", nullptr}, {"hosts", out_hosts}};
  });
  d.async("team_stop_live", {},
          []() -> Answer { return blocking([] { return team_stop_live_status(); }, Json{{"stopped", nullptr}}); });
  d.async("team_stop_cloud", {"reason", "web"}, [](std::string reason, std::optional<std::string> web) -> Answer {
    auto cleaned = TRY(check_stop_reason(reason));
    return blocking([&] { return run_cloud_stop_command(cloud_stop_args(cleaned), web); }, kCloudNoAnswer);
  });
  d.async("team_stop_cloud_release", {"slug", "web", "note"},
          [](std::string slug, std::optional<std::string> web, std::optional<std::string> note) -> Answer {
            std::string name = clip_text_trimmed(slug, kTeamNameMax);
            if (name.empty()) return std::unexpected(std::string("Type the team's name to release the stop."));
            auto clipped = clip_release_note(note);
            return blocking([&] { return run_cloud_stop_command(cloud_release_args(name, clipped), web); },
                            kCloudNoAnswer);
          });
}

}  // namespace ondrel::team_stop

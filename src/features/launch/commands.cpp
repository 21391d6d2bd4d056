// The launch commands: thin handlers over the folder's logic.
#include <cstdlib>
#include <map>
#include <mutex>
#include <sys/stat.h>

#include "app/dispatch.hpp"
#include "app/app_state.hpp"
#include "base/login_shells.hpp"
#include "base/places.hpp"
#include "features/companion/setup/companion_actions.hpp"
#include "features/launch/agent_profiles.hpp"
#include "features/launch/spawn.hpp"
#include "features/remote/shell_text.hpp"
#include "features/terminals/pty/terminal.hpp"

namespace ondrel {

namespace {

void register_agent_profiles_commands(Dispatcher& d) {
  d.sync("agent_profiles", {}, []() -> Answer {
    Json out = Json::array();
    for (const auto& p : agent_driver_table()) out.push_back(agent_profile_json(p));
    return out;
  });
}

void register_spawn_commands(Dispatcher& d) {
  d.add("spawn_session", CommandKind::Async, [](const CallArgs& a) -> Answer {
    auto request = read_spawn_request(a);
    if (!request) return std::unexpected(request.error());
    auto state = a.state();
    if (!state) return std::unexpected(state.error());
    return spawn_session(**state, a.app(), *request);
  });
}

}  // namespace

namespace launch {

void register_commands(Dispatcher& d) {
  register_agent_profiles_commands(d);
  register_spawn_commands(d);
}

}  // namespace launch

}  // namespace ondrel

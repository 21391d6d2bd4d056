// Agent sessions driven over the Agent Client Protocol: starting one, its
// role and mode, and the line that continues it in the agent's own terminal
// interface.
#include "app/app_state.hpp"
#include "app/dispatch.hpp"
#include "features/access/agent_signin.hpp"
#include "features/acp/acp_driver.hpp"
#include "features/acp/agent_start.hpp"
#include "features/acp/bridge.hpp"
#include "base/program_lookup.hpp"
#include "features/agents/agent_profiles.hpp"
#include "base/places.hpp"
#include "features/agents/drivers.hpp"

namespace ondrel {

namespace {

std::expected<acp::AgentStartArgs, std::string> read_start_args(const CallArgs& a) {
  acp::AgentStartArgs r;
  std::optional<std::vector<std::string>> files;
  std::string e;
  bool ok = a.read("id", r.id, e) && a.read("agent", r.agent, e) && a.read("cwd", r.cwd, e) &&
            a.read("resumeId", r.resume_id, e) && a.read("prompt", r.prompt, e) &&
            a.read_flag("person", r.person, e) && a.read_flag("queen", r.queen, e) &&
            a.read_flag("queenAsk", r.queen_ask, e) && a.read_flag("replay", r.replay, e) && a.read("role", r.role, e) &&
            a.read("files", files, e);
  if (!ok) return std::unexpected(e);
  if (r.queen) r.role.reset();
  r.files = files.value_or(std::vector<std::string>{});
  return r;
}

void register_session_commands(Dispatcher& d) {
  d.add("agent_start", CommandKind::Async, [](const CallArgs& a) -> Answer {
    auto args = read_start_args(a);
    if (!args) return std::unexpected(args.error());
    auto state = a.state();
    if (!state) return std::unexpected(state.error());
    return acp::agent_start((*state)->data_dir, *args);
  });
  d.add("agent_set_role", CommandKind::Sync, [](const CallArgs& a) -> Answer {
    std::string id, agent, role, e;
    if (!(a.read("id", id, e) && a.read("agent", agent, e) && a.read("role", role, e)))
      return std::unexpected(e);
    auto state = a.state();
    if (!state) return std::unexpected(state.error());
    auto done = acp::set_agent_role((*state)->data_dir, id, agent, role);
    if (!done) return std::unexpected(done.error());
    return Json(nullptr);
  });
  d.add("agent_set_mode", CommandKind::Async, [](const CallArgs& a) -> Answer {
    std::string id, mode, e;
    if (!(a.read("id", id, e) && a.read("mode", mode, e))) return std::unexpected(e);
    auto driver = running_agent_driver(id);
    if (!driver) return std::unexpected(driver.error());
    auto done = (*driver)->set_mode(id, mode);
    if (!done) return std::unexpected(done.error());
    return Json(nullptr);
  });
  d.add("agent_tui_line", CommandKind::Sync, [](const CallArgs& a) -> Answer {
    std::string agent, id, e;
    if (!(a.read("agent", agent, e) && a.read("id", id, e))) return std::unexpected(e);
    auto line = acp::agent_tui_line(agent, id);
    return line ? Json(*line) : Json(nullptr);
  });
}

void register_bridge_commands(Dispatcher& d) {
  d.add("acp_bridge_setup", CommandKind::Async, [](const CallArgs& a) -> Answer {
    std::string agent, e;
    if (!a.read("agent", agent, e)) return std::unexpected(e);
    auto profile = agent_driver_lookup(agent);
    if (!profile) return std::unexpected(agent + " is not a known agent.");
    const acp::AcpBridge* bridge = profile->launch.adapter ? acp::bridge_for_package(*profile->launch.adapter) : nullptr;
    if (!bridge) return std::unexpected(profile->name + " needs no bridge.");
    auto npm = find_program_on_path("npm");
    if (!npm) return std::unexpected(acp::node_message(*bridge));
    AppHandle& app = a.app();
    auto done = acp::set_up_bridge(app_data_dir() / "acp-bridges", *bridge, *npm, login_search_path(),
                                   [&app, agent](const std::string& step) {
                                     app.emit("acp-bridge", Json{{"agent", agent}, {"step", step}});
                                   });
    if (!done) return std::unexpected(done.error());
    return Json(nullptr);
  });
}

}  // namespace

namespace acp {

void register_commands(Dispatcher& d) {
  // `access_agents` asks here whether npm and each bridge are ready.
  set_acp_bridge_probe({find_npm, bridge_ready});
  register_session_commands(d);
  register_bridge_commands(d);
}

}  // namespace acp

}  // namespace ondrel

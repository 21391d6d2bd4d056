// Agent sessions driven over the Agent Client Protocol: starting one, its
// role and mode, and the line that continues it in the agent's own terminal
// interface.
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "base/program_lookup.hpp"
#include "base/runtime.hpp"
#include "features/access/agent_signin.hpp"
#include "features/acp/acp_driver.hpp"
#include "features/acp/agent_start.hpp"
#include "features/acp/bridge.hpp"
#include "features/agents/agent_profiles.hpp"
#include "features/agents/drivers.hpp"

namespace ondrel {

template <>
struct CommandArgs<acp::AgentStartArgs> {
  using A = acp::AgentStartArgs;
  static constexpr auto fields() {
    return std::tuple{arg("id", &A::id),         arg("agent", &A::agent),
                      arg("cwd", &A::cwd),       arg("resumeId", &A::resume_id),
                      arg("prompt", &A::prompt), opt("person", &A::person),
                      opt("queen", &A::queen),   opt("queenAsk", &A::queen_ask),
                      arg("role", &A::role),     opt("files", &A::files)};
  }
};

namespace {

void register_session_commands(Dispatcher& d) {
  d.async("agent_start", {}, [](acp::AgentStartArgs args, AppState& state) -> std::expected<AgentStartResult, Failure> {
    if (args.queen) args.role.reset();
    // Its steps read files, run programs and wait for the agent to open its
    // session: they wait on the blocking pool, not on a worker other
    // commands need. A step that fails outright answers with its own words.
    return Runtime::global().block_on_or(
        [&] { return acp::start_agent(*state.terminal_service, state.data_dir, args); },
        [](const std::string& why) -> std::expected<AgentStartResult, Failure> { return std::unexpected(why); });
  });
  d.sync("agent_set_role", {"id", "agent", "role"},
         [](std::string id, std::string agent, std::string role, AppState& state) -> NullAnswer {
           TRY(acp::set_agent_role(state.data_dir, id, agent, role));
           return nullptr;
         });
  // An agent may take its time to answer: the call waits on the blocking
  // pool, not on a worker other commands need. A call that fails there
  // answers with its own words.
  d.async("agent_set_mode", {"id", "mode"}, [](std::string id, std::string mode) -> NullAnswer {
    auto driver = TRY(running_agent_driver(id));
    TRY(Runtime::global().block_on_or([&] { return driver->set_mode(id, mode); },
                                      [](const std::string& why) -> std::expected<void, std::string> {
                                        return std::unexpected(why);
                                      }));
    return nullptr;
  });
  d.sync("agent_tui_line", {"agent", "id"},
         [](std::string agent, std::string id) -> std::expected<std::optional<std::string>, Failure> {
           return acp::agent_tui_line(agent, id);
         });
}

void register_bridge_commands(Dispatcher& d) {
  d.async("acp_bridge_setup", {"agent"}, [](std::string agent, AppHandle& app) -> NullAnswer {
    auto profile = agent_driver_lookup(agent);
    if (!profile) return std::unexpected(agent + " is not a known agent.");
    const acp::AcpBridge* bridge = profile->launch.adapter ? acp::bridge_for_package(*profile->launch.adapter)
                                                           : nullptr;
    if (!bridge) return std::unexpected(profile->name + " needs no bridge.");
    // npm may run for minutes: the work waits on the blocking pool, not on
    // a task worker.
    return Runtime::global().block_on_or(
        [&]() -> NullAnswer {
          auto npm = find_program_on_path("npm");
          if (!npm) return std::unexpected(acp::node_message(*bridge));
          TRY(acp::set_up_bridge(app_data_dir() / "acp-bridges", *bridge, *npm, login_search_path(),
                                 [&app, agent](const std::string& step) {
                                   app.emit(events::acp_bridge, {agent, step});
                                 }));
          return nullptr;
        },
        [](const std::string& why) -> NullAnswer {
          return std::unexpected("The setup stopped unexpectedly.\n" + why);
        });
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

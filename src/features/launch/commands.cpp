// Starting sessions: the agent programs' profiles and `spawn_session`, whose
// request is read key by key and then as the kind of start it is; and `write_pty`, the input of a session's
// terminal or, for Claude Code's stream mode, of its stream.
#include <variant>

#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "features/agents/agent_profiles.hpp"
#include "features/agents/drivers.hpp"
#include "features/claude_stream/stream_session.hpp"
#include "features/launch/spawn.hpp"
#include "features/terminals/pty/terminal.hpp"
#include "features/terminals/sessions.hpp"

namespace ondrel {

// The request as the interface sends it, read key by key in this order; the
// first missing or mistyped key rejects the call with the argument error.
template <>
struct CommandArgs<SpawnRequest> {
  using R = SpawnRequest;
  static constexpr auto fields() {
    return std::tuple{arg("id", &R::id),
                      arg("kind", &R::kind),
                      path_arg("cwd", &R::cwd),
                      arg("claudeSessionId", &R::claude_session_id),
                      arg("resume", &R::resume),
                      arg("prompt", &R::prompt),
                      opt("queen", &R::queen),
                      opt("queenAsk", &R::queen_ask),
                      opt("cloudConnect", &R::cloud_connect),
                      arg("queenVault", &R::queen_vault),
                      arg("shareConsent", &R::share_consent),
                      arg("role", &R::role),
                      arg("model", &R::model),
                      arg("modelSource", &R::model_source),
                      arg("effort", &R::effort),
                      arg("permission", &R::permission),
                      arg("spawnedBy", &R::spawned_by),
                      arg("ondrelMode", &R::ondrel_mode),
                      arg("login", &R::login),
                      arg("instanceAction", &R::instance_action),
                      opt("person", &R::person),
                      opt("solo", &R::solo),
                      opt("balance", &R::balance),
                      arg("host", &R::host),
                      arg("task", &R::task),
                      arg("branch", &R::branch),
                      arg("onMac", &R::on_mac),
                      arg("shell", &R::shell),
                      opt("replay", &R::replay),
                      arg("tui", &R::tui),
                      opt("stream", &R::stream),
                      arg("cols", &R::cols),
                      arg("rows", &R::rows)};
  }
};

namespace {

void register_agent_profiles_commands(Dispatcher& d) {
  d.sync("agent_profiles", {},
         []() -> std::expected<std::vector<AgentProfile>, Failure> { return agent_driver_table(); });
}

void register_spawn_commands(Dispatcher& d) {
  // The answer: the process id of the session's program, or for a host
  // session that is still running there, the command that attaches to it.
  using Started = std::variant<int64_t, std::vector<std::string>>;
  d.async("spawn_session", {},
          [](SpawnRequest request, AppState& state, AppHandle& app) -> std::expected<Started, Failure> {
            auto start = TRY(start_of(request));
            auto started = TRY(spawn_session(state, app, start));
            if (started.is_array()) return Started{started.get<std::vector<std::string>>()};
            return Started{started.get<int64_t>()};
          });
}

void register_input_commands(Dispatcher& d) {
  d.sync("write_pty", {"id", "data"}, [](AppState& s, std::string id, std::string data) -> NullAnswer {
    if (auto stream = claude_stream::write_to_stream_session(id, data)) TRY(std::move(*stream));
    else TRY(write_to_terminal(s.terminals, id, data));
    return nullptr;
  });
}

}  // namespace

namespace launch {

void register_commands(Dispatcher& d, TerminalService& terminals) {
  // A closed session's Claude stream ends with it; a stream still running
  // leaves the agent sessions too.
  set_session_end_hook(terminals, SessionEndStep::Stream, [](const SessionEnd& e) {
    if (claude_stream::stream_session_running(e.id)) remove_agent_session(e.id);
    claude_stream::take_stream_session(e.id);
  });
  register_agent_profiles_commands(d);
  register_spawn_commands(d);
  register_input_commands(d);
}

}  // namespace launch

}  // namespace ondrel

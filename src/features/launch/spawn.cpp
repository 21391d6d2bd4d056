#include "features/launch/spawn.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "app_api/app_state.hpp"
#include "base/failure.hpp"
#include "base/login_shells.hpp"
#include "base/named_thread.hpp"
#include "base/places.hpp"
#include "base/runtime.hpp"
#include "features/access/models_catalog.hpp"
#include "features/agents/agent_profiles.hpp"
#include "features/agents/drivers.hpp"
#include "features/agents/queen_agents.hpp"
#include "features/claude_stream/sink.hpp"
#include "features/companion/setup/companion_actions.hpp"
#include "features/launch/claude_launch.hpp"
#include "features/launch/host_launch.hpp"
#include "features/launch/launch_script.hpp"
#include "features/orchestrator/conversations.hpp"
#include "features/orchestrator/queen_reg.hpp"
#include "features/orchestrator/queen_vault.hpp"
#include "features/remote/host_script.hpp"
#include "features/remote/runner.hpp"
#include "features/remote/shell_text.hpp"
#include "features/roles/roles.hpp"
#include "features/signin/enrolment.hpp"
#include "features/terminals/pty/terminal.hpp"
#include "features/terminals/sessions.hpp"

namespace ondrel {

namespace {

bool is_folder(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

// Claude Code in its stream mode: no terminal; the page's conversation pane
// shows its events and the agent commands steer it.
std::expected<Json, Failure> spawn_claude_stream(AppHandle& app, const SpawnRequest& r, ClaudeLaunch built,
                                                 uint64_t ticket) {
  claude_stream::StreamLaunch launch;
  launch.id = r.id;
  launch.agent = "claude";
  launch.argv = std::move(built.argv);
  launch.cwd = built.folder;
  launch.env = session_terminal_env(r.id, built.own_env);
  launch.env.insert(launch.env.end(), built.provider_env.begin(), built.provider_env.end());
  launch.claude_session_id = r.claude_session_id;
  launch.prompt = built.first_message;
  auto started = TRY(Runtime::global().block_on(
      [&] { return claude_stream::start_stream_session(std::move(launch), claude_stream::stream_event_sink(app)); }));
  if (!start_ticket_current(r.id, ticket)) {
    claude_stream::take_stream_session_if(r.id, started.pid);
    return std::unexpected(start_cancelled());
  }
  remember_session_driver(r.id, "claude-stream");
  built.made.keep();
  return Json(started.pid);
}

// Claude Code in a terminal, or in its stream mode when the request asks.
std::expected<Json, Failure> spawn_claude_session(AppState& state, AppHandle& app, const SpawnRequest& r,
                                                  const std::string& shell, uint64_t ticket) {
  const std::string id = r.id;
  auto current = [&] { return start_ticket_current(id, ticket); };
  auto built = TRY(build_claude_launch(state, app, r, shell, current));
  if (r.stream) return spawn_claude_stream(app, r, std::move(built), ticket);
  TerminalLaunch launch;
  launch.argv = std::move(built.argv);
  launch.cwd = built.folder;
  launch.env = session_terminal_env(id, built.own_env);
  launch.env.insert(launch.env.end(), built.provider_env.begin(), built.provider_env.end());
  launch.cols = r.cols;
  launch.rows = r.rows;
  // A start overtaken once the program runs ends that program again before
  // it answers, so no agent is left behind.
  auto pid = TRY(start_pty_session(state.terminals, app, id, std::move(launch), current));
  built.made.keep();
  // The Orchestrator registers with this computer's daemon.
  if (r.queen) {
    note_terminal_queen(id);
    queen_reg_sync_session(id, std::nullopt, "Rovur");
  }
  return Json(pid.value_or(0));
}

// A session on an SSH host: it runs there in the private tmux server and
// this computer's terminal is an ssh client attached to it, which attaches
// again by itself when the link drops.
std::expected<Json, Failure> start_on_host(AppState& state, AppHandle& app, const SpawnRequest& r,
                                           const std::string& host) {
  SpawnRequest req = r;
  req.host = host;
  // The Orchestrator runs in her own folder there unless the page names one.
  if (r.queen && r.cwd.empty()) req.cwd = "~/" + host_orchestrator_folder(host);
  if (!is_valid_remote_path(req.cwd)) return std::unexpected(outside_allowed_sentence(req.cwd, host));
  // Her model gateway stays on this computer.
  constexpr std::string_view kNoGateway = "the model gateway does not reach a session on another computer";
  if (r.queen && r.model_source == "ondrel") return std::unexpected(queen_model_refusal(kNoGateway));
  // Nor does it reach a worker whose role's model comes from Ondrel.
  if (!r.queen && given(r.role)) {
    auto role = Runtime::global().block_on([&] { return find_role(state.data_dir, *r.role); });
    if (role) {
      Json catalog;
      if (role_model_may_come_from_catalog(*role))
        catalog = Runtime::global().block_on([] { return read_models_catalog(false); });
      if (auto refused = role_model_refusal(*role, catalog, kNoGateway)) return std::unexpected(*refused);
    }
  }
  const uint64_t ticket = bump_start_ticket(r.id);
  auto built = TRY(Runtime::global().block_on([&] { return build_session_launch(state, req); }));
  const std::string id = r.id;
  // Overtaken while the host started it: what this start made there is
  // ended. A session it found running there and only attached to stays: it
  // ran before this start and is the one the newer start attaches to.
  const bool made = built.started_there;
  if (!start_ticket_current(id, ticket)) {
    if (made) (void)start_named_thread("host-end", [host, id] { end_host_session(host, id); });
    return std::unexpected(start_cancelled());
  }
  TerminalLaunch launch;
  launch.argv = built.attach;
  launch.cwd = home_dir_or_root();
  launch.env = {{"TERM", "xterm-256color"}};
  launch.host = host;
  launch.host_folder = built.folder;
  launch.cols = r.cols;
  launch.rows = r.rows;
  launch.reconnect = [held = std::make_shared<const HostLaunch>(std::move(built)), queen = r.queen, id] {
    auto again = reconnect_host_launch(*held);
    // Started again on the host, she registers there again.
    if (again && queen) queen_reg_retry_session(id);
    return again;
  };
  launch.start_failure_reason = [](std::string_view tail) { return host_start_failure_reason(tail); };
  // She registers with the companion tool of the host she runs on.
  if (r.queen) {
    note_terminal_queen(id);
    queen_reg_sync_session(id, host, "Rovur");
  }
  auto pid = start_pty_session(state.terminals, app, id, std::move(launch),
                               [&] { return start_ticket_current(id, ticket); });
  if (!pid) {
    if (made && pid.error().code == ErrorCode::cancelled)
      (void)start_named_thread("host-end", [host, id] { end_host_session(host, id); });
    return std::unexpected(pid.error());
  }
  return Json(pid->value_or(0));
}

// A host start that failed because the host was not reached carries
// not_connected: the agent may still run there, and the page attaches again
// later instead of giving the start up.
std::expected<Json, Failure> spawn_host_session(AppState& state, AppHandle& app, const SpawnRequest& r,
                                                const std::string& host) {
  auto started = start_on_host(state, app, r, host);
  if (!started && host_unreached(started.error())) started.error().code = ErrorCode::not_connected;
  return started;
}

}  // namespace

std::expected<Json, Failure> spawn_session(AppState& state, AppHandle& app, const SpawnRequest& r) {
  Runtime& rt = Runtime::global();
  auto host = TRY(normalize_host_arg(r.host));
  if (host) return spawn_host_session(state, app, r, *host);
  if (given(r.tui))
    return std::unexpected(*r.tui + " runs in a terminal only on an SSH host. The session was not started.");

  auto shell = TRY(rt.block_on([&] { return resolve_shell(r.shell); }));

  const uint64_t ticket = bump_start_ticket(r.id);
  if (!start_ticket_current(r.id, ticket)) return std::unexpected(start_cancelled());
  if (r.kind == "claude") return spawn_claude_session(state, app, r, shell.path, ticket);

  EnvPairs own = session_identity_env(r.id);

  std::string folder = r.cwd;
  if (r.queen || r.queen_vault) folder = state.queen_dir.string();
  if (!rt.block_on([&] { return is_folder(folder); }))
    return std::unexpected(folder + " is not a folder on this computer, so the session was not started.");

  // Every session learns its role and project, a plain shell too: the
  // companion tool run from it attributes its work to the project.
  std::optional<std::string> role;
  if (given(r.role) && !r.queen) role = r.role;
  merge_env_vars(own, rt.block_on([&] { return session_role_env(folder, role, r.queen).env; }));

  std::optional<std::filesystem::path> data_dir;
  if (!state.data_dir.empty()) data_dir = state.data_dir;
  auto command = TRY(shell_session_command(r, data_dir, is_powershell(shell.path)));

  TerminalLaunch launch;
  launch.argv = command ? shell_command_argv(shell.path, *command) : terminal_launch_argv(shell, folder);
  launch.cwd = folder;
  launch.env = session_terminal_env(r.id, own);
  launch.cols = r.cols;
  launch.rows = r.rows;
  const std::string id = r.id;
  if (r.cloud_connect) {
    // A cloud connect terminal is ended with the application, not left running.
    note_session_ended(id);
    // A managed device first tries its organisation's token; whatever that
    // says is shown in the terminal, and the connect runs all the same.
    auto said = rt.block_on(
        [&] { return signin::enroll_device(folder, [&](std::string_view n) { emit_pty_output(app, id, n, {}); }); });
    if (said) emit_pty_output(app, id, *said, {});
  }
  auto pid = TRY(
      start_pty_session(state.terminals, app, id, std::move(launch), [&] { return start_ticket_current(id, ticket); }));
  return Json(pid.value_or(0));
}

bool is_valid_claude_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

std::optional<std::string> agent_login_command(std::string_view agent_id) {
  const AgentProgram* program = agent_program(agent_id);
  if (!program || program->sign_in.empty()) return std::nullopt;
  std::string line;
  for (const auto& w : quoted_words(program->sign_in)) {
    if (!line.empty()) line += ' ';
    line += w;
  }
  return line;
}

std::vector<std::string> shell_command_argv(const std::string& shell, const std::string& line) {
  return {shell, "-l", "-i", "-c", line};
}

std::expected<std::optional<std::string>, std::string> shell_session_command(
    const SpawnRequest& r, const std::optional<std::filesystem::path>& data_dir, bool powershell) {
  constexpr const char* kNotShare = "Not a sharing request Ondrel made. Nothing was started.";
  constexpr const char* kNotTeam = "Not a team id. Nothing changed.";
  if (r.cloud_connect && r.share_consent) {
    if (!is_share_request_key(*r.share_consent)) return std::unexpected(kNotShare);
    return "ondrel cloud consent --web " + *r.share_consent;
  }
  if (r.cloud_connect && !r.queen_vault) return std::string("ondrel cloud connect --yes");
  if (r.cloud_connect) {
    auto hint = queen_link_hint(*r.queen_vault, powershell);
    if (!hint) return std::unexpected(kNotTeam);
    return *hint;
  }
  if (r.share_consent) return std::unexpected(kNotShare);
  if (r.queen_vault) return std::unexpected(kNotTeam);
  if (r.instance_action) {
    auto line = fix_command_for(*r.instance_action, data_dir);
    if (!line) return std::unexpected("Unknown Ondrel action.");
    return *line;
  }
  if (r.login) {
    auto line = agent_login_command(*r.login);
    if (!line) return std::unexpected("Unknown agent.");
    return *line;
  }
  return std::optional<std::string>();
}

EnvPairs session_terminal_env(std::string_view id, const EnvPairs& own) {
  EnvPairs env{{"TERM", "xterm-256color"},
               {"COLORTERM", "truecolor"},
               {"TERM_PROGRAM", "Ondrel-Workspace"},
               {"ONDREL_WS_SESSION", std::string(id)}};
  env.insert(env.end(), own.begin(), own.end());
  const char* lang = std::getenv("LANG");
  if (!lang || !*lang) env.emplace_back("LANG", "en_US.UTF-8");
  return env;
}

AgentArgsRequest agent_args_request(const SpawnRequest& r, const std::filesystem::path& data_dir) {
  AgentArgsRequest args;
  args.data_dir = data_dir;
  args.role = r.role;
  args.model = r.model;
  args.effort = r.effort;
  args.permission = r.permission;
  args.spawned_by = r.spawned_by;
  args.task = r.task;
  args.brief.solo = r.solo;
  return args;
}

}  // namespace ondrel

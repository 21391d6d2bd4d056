#include "features/launch/spawn.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "app_api/app_state.hpp"
#include "base/failure.hpp"
#include "base/login_shells.hpp"
#include "base/places.hpp"
#include "base/runtime.hpp"
#include "features/agents/agent_profiles.hpp"
#include "features/agents/drivers.hpp"
#include "features/agents/queen_agents.hpp"
#include "features/claude_stream/sink.hpp"
#include "features/companion/setup/companion_actions.hpp"
#include "features/host_hygiene/host_ends.hpp"
#include "features/launch/claude_launch.hpp"
#include "features/launch/host_launch.hpp"
#include "features/launch/launch_script.hpp"
#include "features/launch/profiles.hpp"
#include "features/launch_plan/launch_plan.hpp"
#include "features/orchestrator/conversations.hpp"
#include "features/orchestrator/queen_reg.hpp"
#include "features/orchestrator/queen_vault.hpp"
#include "features/remote/host_run.hpp"
#include "features/remote/host_script.hpp"
#include "features/remote/runner.hpp"
#include "features/remote/shell_text.hpp"
#include "features/remote/ssh.hpp"
#include "features/roles/roles.hpp"
#include "features/signin/enrolment.hpp"
#include "features/terminals/pty/terminal.hpp"
#include "features/terminals/sessions.hpp"

namespace ondrel {

namespace {

bool spawn_folder_exists(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool spawn_value_given(const std::optional<std::string>& v) { return v && !v->empty(); }

// What an overtaken start made on a host ends there, its files with it,
// and its host run is forgotten.
void end_overtaken_start(const std::string& host, const std::string& id) {
  host_hygiene::hygiene_end_host_session(host, id);
  forget_host_run(remote_data_dir(), id);
}

// The Claude Code keys and a worker's keys of a request.
ClaudeRequest claude_request_of(const SpawnRequest& r) {
  return {r.id,    r.cwd,    r.claude_session_id, r.prompt, r.model, r.ondrel_mode,
          r.shell, r.resume, r.balance,           r.stream, r.cols,  r.rows};
}

WorkerPart worker_part_of(const SpawnRequest& r) {
  return {r.role, r.effort, r.permission, r.spawned_by, r.branch, r.on_mac, r.task, r.person, r.solo};
}

// What a session on a host runs.
HostProgram host_program_of(const SpawnRequest& r) {
  if (r.kind == "claude") {
    if (r.queen) return HostOrchestrator{r.queen_ask};
    return HostClaude{};
  }
  if (r.login) return HostSignIn{*r.login};
  // Any program named, even an empty name, is one the host must know.
  if (r.tui) return HostAgent{*r.tui};
  return HostShell{};
}

// Claude Code in its stream mode: no terminal; the page's conversation pane
// shows its events and the agent commands steer it.
std::expected<Json, Failure> spawn_claude_stream(TerminalService& terminals, AppHandle& app, const ClaudeRequest& r,
                                                 ClaudeLaunch built, uint64_t ticket) {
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
  if (!start_ticket_current(terminals, r.id, ticket)) {
    claude_stream::take_stream_session_if(r.id, started.pid);
    return std::unexpected(start_cancelled());
  }
  // Also when its first message could not be sent: Claude runs, and the
  // person writes to it again through its driver.
  remember_session_driver(r.id, "claude-stream");
  if (started.first_message_failed) return std::unexpected(*started.first_message_failed);
  return Json(started.pid);
}

// Claude Code in a terminal, or in its stream mode when the request asks.
std::expected<Json, Failure> spawn_claude_session(AppState& state, AppHandle& app, const ClaudeRequest& r,
                                                  ClaudeLaunch built, uint64_t ticket) {
  const std::string id = r.id;
  auto& terminals = *state.terminal_service;
  if (r.stream) return spawn_claude_stream(terminals, app, r, std::move(built), ticket);
  TerminalLaunch launch;
  launch.argv = std::move(built.argv);
  launch.cwd = built.folder;
  launch.env = session_terminal_env(id, built.own_env);
  launch.env.insert(launch.env.end(), built.provider_env.begin(), built.provider_env.end());
  launch.cols = r.cols;
  launch.rows = r.rows;
  auto pid = TRY(start_pty_session(terminals, state.terminals, app, id, std::move(launch)));
  return Json(pid.value_or(0));
}

// A session on an SSH host: it runs there in the private tmux server and
// this computer's terminal is an ssh client attached to it, which attaches
// again by itself when the link drops.
std::expected<Json, Failure> start_on_host(AppState& state, AppHandle& app, const HostStart& s) {
  const std::string& host = s.host;
  if (!is_valid_remote_path(s.session.cwd)) return std::unexpected(outside_allowed_sentence(s.session.cwd, host));
  // Her model gateway stays on this computer.
  constexpr std::string_view kNoGateway = "the model gateway does not reach a session on another computer";
  if (s.queen_on_ondrel_model) return std::unexpected(queen_model_refusal(kNoGateway));
  // Nor does it reach a worker whose role's model comes from Ondrel.
  if (spawn_value_given(s.worker.role)) {
    auto role = Runtime::global().block_on([&] { return find_role(state.data_dir, *s.worker.role); });
    if (role) {
      launch_plan::LaunchFacts facts{.state = state, .session_id = s.session.id, .host = host, .role = role};
      launch_plan::LaunchPlan plan;
      const launch_plan::Contributors& parts = TRY(launch_plan::contributors_of(state));
      TRY(Runtime::global().block_on([&] { return parts.run(launch_plan::Step::model_catalog, facts, plan); }));
      if (auto refused = role_model_refusal(*role, plan.catalog, kNoGateway)) return std::unexpected(*refused);
    }
  }
  const std::string id = s.session.id;
  auto& terminals = *state.terminal_service;
  const uint64_t ticket = bump_start_ticket(terminals, id);
  auto built = TRY(Runtime::global().block_on([&] { return build_session_launch(state, s); }));
  // Overtaken while the host started it: what this start made there is
  // ended. A session it found running there and only attached to stays: it
  // ran before this start and is the one the newer start attaches to.
  const bool made = built.started_there;
  if (!start_ticket_current(terminals, id, ticket)) {
    if (made) Runtime::global().spawn_blocking([host, id] { end_overtaken_start(host, id); });
    return std::unexpected(start_cancelled());
  }
  TerminalLaunch launch;
  launch.argv = built.attach;
  launch.cwd = home_dir_or_root();
  launch.env = {{"TERM", "xterm-256color"}};
  launch.host = host;
  launch.host_folder = built.folder;
  launch.cols = s.session.cols;
  launch.rows = s.session.rows;
  // Her registration there is tried again by the reconnect itself.
  launch.reconnect = [held = std::make_shared<const HostLaunch>(std::move(built))] {
    return reconnect_host_launch(*held);
  };
  launch.start_failure_reason = [](std::string_view tail) { return host_start_failure_reason(tail); };
  // She registers with the companion tool of the host she runs on, in
  // whatever program she runs there.
  if (s.queen) {
    if (std::holds_alternative<HostOrchestrator>(s.program)) note_terminal_queen(id);
    queen_reg_sync_session(id, host, "Rovur");
  }
  auto pid = TRY(start_pty_session(terminals, state.terminals, app, id, std::move(launch)));
  return Json(pid.value_or(0));
}

// A host start that failed because the host was not reached carries
// not_connected: the agent may still run there, and the page attaches again
// later instead of giving the start up.
std::expected<Json, Failure> spawn_host_session(AppState& state, AppHandle& app, const HostStart& s) {
  auto started = start_on_host(state, app, s);
  if (!started && host_unreached(started.error())) started.error().code = ErrorCode::not_connected;
  return started;
}

// The shell a start here runs in, and its start ticket once it is current.
struct HereTicket {
  ShellInfo shell;
  uint64_t ticket = 0;
};

std::expected<HereTicket, Failure> ticket_here(TerminalService& terminals, const std::string& id,
                                               const std::optional<std::string>& shell) {
  auto found = TRY(Runtime::global().block_on([&] { return resolve_shell(shell); }));
  const uint64_t ticket = bump_start_ticket(terminals, id);
  if (!start_ticket_current(terminals, id, ticket)) return std::unexpected(start_cancelled());
  return HereTicket{std::move(found), ticket};
}

// A terminal here that runs a login shell, or the command its kind of start
// names, in its folder (the Orchestrator's own for hers and a team link).
std::expected<Json, Failure> spawn_shell_here(AppState& state, AppHandle& app, const SessionStart& start,
                                              const ShellHere& h, bool her_folder, bool connect) {
  Runtime& rt = Runtime::global();
  auto& terminals = *state.terminal_service;
  auto [shell, ticket] = TRY(ticket_here(terminals, h.id, h.shell));
  launch_plan::LaunchFacts facts{
      .state = state, .session_id = h.id, .role_name = h.role, .orchestrator = h.orchestrator};
  const launch_plan::Contributors& steps = TRY(launch_plan::contributors_of(state));
  launch_plan::LaunchPlan parts;
  auto run_step = [&](launch_plan::Step step) { return rt.block_on([&] { return steps.run(step, facts, parts); }); };
  TRY(run_step(launch_plan::Step::identity));
  EnvPairs own = parts.session_env;
  if (h.orchestrator) queen_reg_sync_session(h.id, std::nullopt, "Rovur");

  // A folder that is not one here is the home folder; hers and a team link
  // run in the Orchestrator's folder, as it is.
  std::string folder = h.cwd;
  if (!rt.block_on([&] { return spawn_folder_exists(folder); })) folder = home_dir_or_root();
  if (her_folder) folder = state.queen_dir.string();

  // An agent program's terminal learns its role and project, so that the
  // companion tool run from it attributes its work to the project.
  facts.folder = folder;
  if (h.role_env) {
    TRY(run_step(launch_plan::Step::role_env));
    merge_env_vars(own, parts.role_env);
  }

  std::optional<std::filesystem::path> data_dir;
  if (!state.data_dir.empty()) data_dir = state.data_dir;
  auto command = TRY(shell_session_command(start, data_dir, is_powershell(shell.path)));

  TerminalLaunch launch;
  launch.argv = command ? shell_command_argv(shell.path, *command) : terminal_launch_argv(shell, folder);
  launch.cwd = folder;
  launch.env = session_terminal_env(h.id, own);
  launch.cols = h.cols;
  launch.rows = h.rows;
  const std::string id = h.id;
  if (connect) {
    // A managed device first tries its organisation's token; whatever that
    // says is shown in the terminal, and the connect runs all the same.
    auto said = rt.block_on(
        [&] { return signin::enroll_device(folder, [&](std::string_view n) { emit_pty_output(app, id, n, {}); }); });
    if (said) emit_pty_output(app, id, *said, {});
  }
  auto pid = TRY(start_pty_session(terminals, state.terminals, app, id, std::move(launch)));
  // A cloud connect terminal is ended with the application, not left running.
  if (connect) note_session_ended(terminals, id);
  return Json(pid.value_or(0));
}

// One handler for each kind of start.
struct StartHandlers {
  AppState& state;
  AppHandle& app;
  const SessionStart& start;

  std::expected<Json, Failure> operator()(const ShellStart& s) const {
    return spawn_shell_here(state, app, start, s.here, s.here.orchestrator, false);
  }
  std::expected<Json, Failure> operator()(const SignInStart& s) const {
    return spawn_shell_here(state, app, start, s.here, s.here.orchestrator, false);
  }
  std::expected<Json, Failure> operator()(const ConnectStart& s) const {
    return spawn_shell_here(state, app, start, s.here, s.here.orchestrator || s.team.has_value(), s.connect);
  }
  std::expected<Json, Failure> operator()(const ClaudeStart& s) const {
    auto [shell, ticket] = TRY(ticket_here(*state.terminal_service, s.claude.id, s.claude.shell));
    auto current = [&] { return start_ticket_current(*state.terminal_service, s.claude.id, ticket); };
    auto built = TRY(build_claude_launch(state, app, s, shell.path, current));
    return spawn_claude_session(state, app, s.claude, std::move(built), ticket);
  }
  std::expected<Json, Failure> operator()(const OrchestratorStart& s) const {
    auto [shell, ticket] = TRY(ticket_here(*state.terminal_service, s.claude.id, s.claude.shell));
    auto current = [&] { return start_ticket_current(*state.terminal_service, s.claude.id, ticket); };
    auto built = TRY(build_claude_launch(state, app, s, shell.path, current));
    return spawn_claude_session(state, app, s.claude, std::move(built), ticket);
  }
  std::expected<Json, Failure> operator()(const HostStart& s) const { return spawn_host_session(state, app, s); }
};

}  // namespace

std::expected<SessionStart, Failure> start_of(const SpawnRequest& r) {
  auto host = TRY(normalize_host_arg(r.host));
  if (host)
    return HostStart{*host,
                     claude_request_of(r),
                     r.queen ? WorkerPart{} : worker_part_of(r),
                     r.replay,
                     host_program_of(r),
                     r.queen,
                     r.queen && r.model_source == "ondrel"};
  if (spawn_value_given(r.tui))
    return std::unexpected(*r.tui + " runs in a terminal only on an SSH host. The session was not started.");
  if (r.kind == "claude") {
    if (r.queen) return OrchestratorStart{claude_request_of(r), r.queen_ask, r.model_source};
    return ClaudeStart{claude_request_of(r), worker_part_of(r), r.queen_vault.has_value()};
  }
  ShellHere here{r.id, r.cwd, r.shell, std::nullopt, r.kind != "shell", r.queen, r.cols, r.rows};
  if (spawn_value_given(r.role) && !r.queen) here.role = r.role;
  if (r.cloud_connect || r.share_consent || r.queen_vault)
    return ConnectStart{std::move(here), r.cloud_connect, r.share_consent, r.queen_vault};
  if (r.instance_action) return ShellStart{std::move(here), r.instance_action};
  if (r.login) return SignInStart{std::move(here), *r.login};
  return ShellStart{std::move(here), std::nullopt};
}

std::expected<Json, Failure> spawn_session(AppState& state, AppHandle& app, const SessionStart& start) {
  return std::visit(StartHandlers{state, app, start}, start);
}

std::vector<std::string> shell_command_argv(const std::string& shell, const std::string& line) {
  return {shell, "-l", "-i", "-c", line};
}

std::expected<std::optional<std::string>, std::string> shell_session_command(
    const SessionStart& start, const std::optional<std::filesystem::path>& data_dir, bool powershell) {
  constexpr const char* kNotShare = "Not a sharing request Ondrel made. Nothing was started.";
  constexpr const char* kNotTeam = "Not a team id. Nothing changed.";
  if (const auto* c = std::get_if<ConnectStart>(&start)) {
    if (c->connect && c->share_consent) {
      if (!is_share_request_key(*c->share_consent)) return std::unexpected(kNotShare);
      return "ondrel cloud consent --web " + *c->share_consent;
    }
    if (c->connect && !c->team) return std::string("ondrel cloud connect --yes");
    if (c->connect) {
      auto hint = queen_link_hint(*c->team, powershell);
      if (!hint) return std::unexpected(kNotTeam);
      return *hint;
    }
    if (c->share_consent) return std::unexpected(kNotShare);
    return std::unexpected(kNotTeam);
  }
  if (const auto* s = std::get_if<ShellStart>(&start); s && s->fix) {
    auto line = fix_command_for(*s->fix, data_dir);
    if (!line) return std::unexpected("Unknown Ondrel action.");
    return *line;
  }
  if (const auto* s = std::get_if<SignInStart>(&start)) {
    auto line = agent_login_command(s->agent);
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

}  // namespace ondrel

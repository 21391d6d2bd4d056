/*
 * Runs coding agents as child processes that speak ACP, JSON-RPC over stdin and stdout. A start
 * finds the program, spawns it with a cleaned environment, sets a thread to read its output, puts
 * the session in a shared table and then does the handshake that opens or continues a
 * conversation. Later calls look the session up by its workspace name; a prompt runs on its own
 * thread and reports its course and its failures as events. Stopping takes the session out of the
 * table before its process group is killed. Session fields are guarded by separate mutexes, and
 * values are copied out before slow calls.
 */
#include "features/acp/acp_driver.hpp"

#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "base/failure.hpp"
#include "base/login_env.hpp"
#include "base/program_lookup.hpp"
#include "base/text.hpp"
#include "features/acp/agent_requests.hpp"
#include "features/acp/bridge.hpp"
#include "features/acp/role_rules.hpp"
#include "features/acp/terminals.hpp"
#include "features/agent_events/limit_texts.hpp"
#include "features/attach/project_root.hpp"
#include "features/chat_files/prompt_blocks.hpp"
#include "features/companion/client/runners.hpp"

extern char** environ;

namespace ondrel::acp {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// These limits cover the handshake and mode requests; session/prompt is sent without one, since a
// turn has no known length.
constexpr auto kInitializeLimit = 60s;
constexpr auto kOpenLimit = 120s;
constexpr auto kSetModeLimit = 120s;
constexpr const char* kCodexBridge = "@agentclientprotocol/codex-acp";

// Guards the three hooks below. Users copy a hook out under the lock and call it after letting go,
// so a hook may take its time or set another one.
std::mutex g_hooks_mu;
EventSink g_sink;
std::function<void(const std::string&, uint32_t)> g_revoker;
std::function<std::optional<std::pair<std::string, std::vector<std::string>>>(const std::string&)> g_bridge_finder;

EventSink current_sink() {
  std::lock_guard lk(g_hooks_mu);
  return g_sink;
}

// ---- program, environment, servers

std::optional<std::string> own_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Without a path the session simply gets no "cloud" server from session_mcp_servers.
  if (ec) return std::nullopt;
  return exe.string();
}

std::string executable_stem(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  if (name.ends_with(".exe") || name.ends_with(".EXE")) name.resize(name.size() - 4);
  return name;
}

std::vector<std::string> inherited_names() {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // An entry without "=" is taken whole, because substr with npos runs to the end. Only names
    // are gathered, as they serve to pick what the child must not inherit.
    names.emplace_back(entry.substr(0, eq));
  }
  return names;
}

std::string project_root_of(const std::string& cwd) {
  auto run = process::run(process::Command::argv("git", {"-C", cwd, "rev-parse", "--show-toplevel"}),
                          process::RunOptions{.capture_stderr = false});
  // Outside a repository, without git, or when the printed folder does not exist, the session's
  // own folder serves as the root. The trim removes the newline git prints after the path.
  if (run && run->success()) {
    std::string root(text::trim(process::utf8_lossy(run->out)));
    std::error_code ec;
    if (!root.empty() && fs::is_directory(root, ec)) return root;
  }
  return cwd;
}

Json mcp_servers_json(const std::vector<McpServerSpec>& servers) {
  Json out = Json::array();
  for (const auto& s : servers) {
    // ACP takes the variables as a list of name and value objects, not as one object keyed by
    // name.
    Json env = Json::array();
    for (const auto& [n, v] : s.env) env.push_back(Json{{"name", n}, {"value", v}});
    out.push_back(Json{{"name", s.name}, {"command", s.command}, {"args", s.args}, {"env", std::move(env)}});
  }
  return out;
}

// ---- initialize and open

// A failure that names a sign-in or a login.
bool is_sign_in_text(const std::string& text) {
  std::string low = text;
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The words match anywhere in the lowered text, so "Unauthorized" and "OAuth token expired" both
  // count as sign-in failures.
  for (std::string_view word : {"auth", "login", "sign in"})
    if (low.find(word) != std::string::npos) return true;
  return false;
}

std::string sign_in_failure(const std::string& agent_name, const std::string& why) {
  return "Sign in to " + agent_name + " first: Settings \u203a Agents & models \u203a Sign in (" + why + ").";
}

std::pair<std::expected<Json, std::string>, std::string> open_new_session(AcpSession& session, const std::string& cwd,
                                                                          const Json& servers) {
  auto r = acp_request(session, "session/new", Json{{"cwd", cwd}, {"mcpServers", servers}}, kOpenLimit);
  // The id stays empty when the request failed or the answer holds no text under sessionId; the
  // caller checks the request's failure first and the empty id after it. It is read before the
  // answer is moved into the pair.
  std::string id;
  if (r && r->is_object()) {
    auto it = r->find("sessionId");
    if (it != r->end() && it->is_string()) id = it->get<std::string>();
  }
  return {std::move(r), std::move(id)};
}

// How a saved session is continued: "session/resume" goes on without the
// history, "session/load" (only where the agent cannot resume) replays it;
// none when the agent offers neither.
std::string continue_method(const Json& caps) {
  if (!caps.is_object()) return {};
  // Resume counts as offered when the key is there, whatever its value, so
  // {"sessionCapabilities":{"resume":{}}} is enough. loadSession must be the boolean true.
  if (caps.contains(Json::json_pointer("/sessionCapabilities/resume"))) return "session/resume";
  const bool load = caps.contains("loadSession") && caps["loadSession"].is_boolean() && caps["loadSession"].get<bool>();
  return load ? "session/load" : "";
}

std::expected<std::string, std::string> initialize_and_open(AcpSession& session, const AcpStartRequest& request,
                                                            const std::vector<McpServerSpec>& servers) {
  // The order is fixed by the protocol: initialize comes first, its answer tells the version and
  // what the agent can do, and only then may a session be opened or continued.
  Json init_params = Json::object();
  init_params["protocolVersion"] = 1;
  // Files and terminals are always offered: where the companion tool cannot
  // serve them, each call is refused with a text that says how to mend it.
  init_params["clientCapabilities"] = Json{{"fs", Json{{"readTextFile", true}, {"writeTextFile", true}}},
                                           {"terminal", true}};
  init_params["clientInfo"] = Json{{"name", "ondrel-cloud"}, {"title", "Ondrel"}, {"version", "0.5.2"}};
  // A failed initialize is answered with its own text.
  auto init = acp_request(session, "initialize", std::move(init_params), kInitializeLimit);
  if (!init) return std::unexpected(init.error());

  const Json* version = init->is_object() && init->contains("protocolVersion") ? &init->at("protocolVersion") : nullptr;
  if (!version || !version->is_number_integer() || version->get<long long>() != 1) {
    // The number is only for the message: a missing, negative or non-integer version is shown as
    // 0, while 2 is shown as 2.
    unsigned long long v = 0;
    if (version && version->is_number_unsigned()) v = version->get<unsigned long long>();
    else if (version && version->is_number_integer() && version->get<long long>() >= 0)
      v = static_cast<unsigned long long>(version->get<long long>());
    return std::unexpected("The agent speaks ACP version " + std::to_string(v) + "; Ondrel speaks 1.");
  }
  Json caps = init->is_object() && init->contains("agentCapabilities") ? init->at("agentCapabilities") : Json::object();
  {
    Json::json_pointer p("/promptCapabilities/image");
    bool images = caps.is_object() && caps.contains(p) && caps.at(p).is_boolean() && caps.at(p).get<bool>();
    // Kept on the session because acp_prompt needs it for each later message, when the initialize
    // answer is gone. Anything but a true boolean means links instead of images.
    session.accepts_images.store(images);
  }
  Json servers_json = mcp_servers_json(servers);

  std::optional<std::string> notice;
  // A placeholder failure; each of the three branches below overwrites it with a real answer.
  std::expected<Json, std::string> opened = std::unexpected(std::string());
  std::string session_id;
  const bool resume = request.resume_id && !request.resume_id->empty();
  const std::string method = resume ? continue_method(caps) : std::string();
  if (!resume) {
    std::tie(opened, session_id) = open_new_session(session, request.cwd, servers_json);
  } else if (method.empty()) {
    // The notice is held back until session_start has been emitted, so it reaches the listener as
    // part of the new session.
    notice = request.agent_name + " cannot continue a saved session over ACP. This is a new session.";
    std::tie(opened, session_id) = open_new_session(session, request.cwd, servers_json);
  } else {
    Json params = Json::object();
    params["sessionId"] = *request.resume_id;
    params["cwd"] = request.cwd;
    params["mcpServers"] = servers_json;
    // The conversation the agent streams while it loads is its saved one.
    const bool load = method == "session/load";
    if (load) session.replaying.store(true);
    opened = acp_request(session, method, std::move(params), kOpenLimit);
    // Cleared before the outcome is looked at, so that a new session opened after a failed load is
    // not taken for a replay.
    if (load) session.replaying.store(false);
    if (opened) {
      // The saved id is kept, so the answer to a resume or load need not repeat it.
      session_id = *request.resume_id;
    } else if (!is_sign_in_text(opened.error())) {
      // A sign-in failure does not come this far: a new session would meet the same refusal, so
      // the error stays in opened and is turned into the sign-in sentence below.
      notice = request.agent_name + " could not continue the saved session (" + opened.error() +
               "). This is a new session.";
      std::tie(opened, session_id) = open_new_session(session, request.cwd, servers_json);
    }
  }
  if (!opened) {
    if (is_sign_in_text(opened.error())) return std::unexpected(sign_in_failure(request.agent_name, opened.error()));
    return std::unexpected(opened.error());
  }
  // Reached when session/new succeeded but named no session; without an id no prompt could be
  // addressed to it.
  if (session_id.empty()) return std::unexpected("The agent did not open a session.");
  {
    std::lock_guard lk(session.session_id_mu);
    session.agent_session_id = session_id;
  }
  // An agent without modes leaves null here, which the object checks below and in acp_set_mode
  // take as no modes at all.
  Json modes = opened->is_object() && opened->contains("modes") ? opened->at("modes") : Json(nullptr);
  emit_agent_event(session, Json{{"type", "session_start"}, {"agent_session_id", session_id}},
                   Json{{"initialize", *init}, {"session", *opened}});
  if (notice) emit_agent_event(session, Json{{"type", "notice"}, {"kind", "resume"}, {"message", *notice}});
  if (modes.is_object() && modes.contains("currentModeId") && modes["currentModeId"].is_string())
    emit_agent_event(session, Json{{"type", "mode"}, {"id", modes["currentModeId"]}}, modes);
  {
    std::lock_guard lk(session.modes_mu);
    session.modes = modes;
  }
  // Must come after the id and the modes are stored: it picks from session.modes, and a switch
  // asks the session for its id.
  acp_set_mode(session, request.role_policy);
  return session_id;
}

// ---- prompt content

// The text, then per attached file the image itself (when the agent takes
// images) or a link to it.
std::expected<Json, std::string> prompt_blocks(const std::string& text, const std::vector<std::string>& files,
                                               bool accepts_images) {
  return describe_chat_attachment(text, files, accepts_images);
}

void run_prompt_turn(const SessionPtr& session, const std::string& text, const std::string& agent_session_id,
                     Json blocks) {
  // Emitted before the request, so what the agent streams while answering falls between turn_start
  // and turn_end.
  emit_agent_event(*session, Json{{"type", "turn_start"}, {"prompt", text}});
  // This call blocks until the agent ends the turn, which is why acp_prompt gives it a thread of
  // its own.
  auto answer = acp_request(*session, "session/prompt",
                            Json{{"sessionId", agent_session_id}, {"prompt", std::move(blocks)}}, std::nullopt);
  // Released before turn_end is emitted, so a listener that sends the next message on that event
  // is not refused as busy.
  session->turn_running.store(false);
  if (!answer) {
    const std::string& e = answer.error();
    std::string provider = agent_events::agent_provider_name(session->agent);
    // Sign-in failures are tested before usage limits, so a text that matches both is reported as
    // access. Each failure emits two events, the cause and then a turn_end whose stop_reason names
    // it, so that a listener waiting for the end is always released.
    if (auto reason = agent_events::match_auth_failure(e)) {
      emit_agent_event(*session, Json{{"type", "access"}, {"provider", provider}, {"reason", *reason}, {"message", e}});
      emit_agent_event(*session, Json{{"type", "turn_end"}, {"summary", nullptr}, {"stop_reason", "access"}});
    } else if (agent_events::match_usage_limit(e)) {
      emit_agent_event(*session, Json{{"type", "limit"}, {"provider", provider}, {"message", e}});
      emit_agent_event(*session, Json{{"type", "turn_end"}, {"summary", nullptr}, {"stop_reason", "limit"}});
    } else {
      emit_agent_event(*session, Json{{"type", "error"}, {"message", e}});
      emit_agent_event(*session, Json{{"type", "turn_end"}, {"summary", nullptr}, {"stop_reason", "error"}});
    }
    return;
  }
  // Stays null when the agent gave no stopReason; turn_end is emitted all the same.
  Json stop = nullptr;
  if (answer->is_object() && answer->contains("stopReason")) stop = answer->at("stopReason");
  emit_agent_event(*session, Json{{"type", "turn_end"}, {"summary", nullptr}, {"stop_reason", stop}}, *answer);
}

bool switch_agent_mode(AcpSession& session, const std::string& mode_id) {
  auto sid = acp_agent_session_id(session);
  if (!sid) return false;
  auto r = acp_request(session, "session/set_mode", Json{{"sessionId", *sid}, {"modeId", mode_id}}, kSetModeLimit);
  // The mode is recorded and announced only once the agent has accepted it, so a refusal leaves
  // the known mode as it was.
  if (!r) return false;
  record_current_mode(session, mode_id);
  emit_agent_event(session, Json{{"type", "mode"}, {"id", mode_id}});
  return true;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// ---- seams and conversions

void set_acp_event_sink(EventSink sink) {
  std::lock_guard lk(g_hooks_mu);
  // Reaches only sessions started afterwards, since acp_start copies the sink into each session.
  g_sink = std::move(sink);
}

void set_process_token_revoker(std::function<void(const std::string&, uint32_t)> revoke) {
  std::lock_guard lk(g_hooks_mu);
  g_revoker = std::move(revoke);
}

void set_bridge_command_finder(
    std::function<std::optional<std::pair<std::string, std::vector<std::string>>>(const std::string&)> find) {
  std::lock_guard lk(g_hooks_mu);
  g_bridge_finder = std::move(find);
}

AcpStartRequest acp_request_from(const AgentStartRequest& r) {
  AcpStartRequest a;
  a.ws_session = r.session_id;
  a.agent = r.profile.id;
  a.agent_name = r.profile.name;
  a.program = r.profile.launch.binary;
  a.args = r.profile.launch.args;
  // What the caller asks for comes first and the profile's launch variables second;
  // agent_environment appends them in that order.
  a.env_first = r.env;
  a.env_second = r.profile.launch.env;
  a.bridge_package = r.profile.launch.adapter;
  a.cwd = r.folder;
  a.files = r.files;
  a.mcp_servers = r.mcp_servers;
  a.role_policy = role_policy_from_rules(r.rules);
  a.resume_id = r.resume_id;
  a.prompt = r.prompt;
  return a;
}

AgentEnvironment agent_environment(const std::vector<std::string>& inherited,
                                   const std::map<std::string, std::string>& login_env, const std::string& ws_session,
                                   const std::vector<std::pair<std::string, std::string>>& first,
                                   const std::vector<std::pair<std::string, std::string>>& second) {
  AgentEnvironment env;
  static const std::set<std::string> kDropped{"CLAUDECODE", "ONDREL_ACTIVE", "ONDREL_WRAPPED", "ONDREL_EXEC_DEPTH",
                                              "ONDREL_SESSION_ID"};
  auto dropped = [](const std::string& name) {
    // CLAUDECODE has no underscore, so the prefix test misses it and it stands in the list.
    // CLAUDE_CONFIG_DIR is the one name with the prefix that is kept.
    return kDropped.contains(name) || (name.starts_with("CLAUDE_") && name != "CLAUDE_CONFIG_DIR");
  };
  for (const auto& name : inherited)
    if (dropped(name)) env.unset.push_back(name);
  // The session's own variables follow, so the login shell cannot name
  // another session.
  for (const auto& [name, value] : login_env)
    if (!dropped(name) && name != "ONDREL_WS_SESSION") env.set.emplace_back(name, value);
  env.set.emplace_back("ONDREL_WS_SESSION", ws_session);
  // These two lists are not filtered, so a request or a profile can still set a name that is
  // dropped from the inherited environment.
  for (const auto& p : first) env.set.push_back(p);
  for (const auto& p : second) env.set.push_back(p);
  return env;
}

std::vector<McpServerSpec> session_mcp_servers(std::vector<McpServerSpec> servers,
                                               const std::optional<std::string>& companion,
                                               const std::optional<std::string>& own_exe,
                                               const std::optional<std::string>& project_root,
                                               const std::optional<std::string>& search_path) {
  // Bare names are resolved here on the login search path, because the agent starts these servers
  // itself and may look elsewhere. A command with a slash is left alone, and so is a name that is
  // not found.
  for (auto& s : servers)
    if (s.command.find('/') == std::string::npos)
      if (auto found = find_program_on_path(s.command, search_path)) s.command = *found;
  // Looks at the list as it stands at each call, so a server configured as "ondrel" or "cloud"
  // wins over the built-in one.
  auto taken = [&](const std::string& name) {
    for (const auto& s : servers)
      if (s.name == name) return true;
    return false;
  };
  if (companion && !taken("ondrel")) servers.push_back(McpServerSpec{"ondrel", *companion, {}, {}});
  if (own_exe) {
    std::string stem = executable_stem(*own_exe);
    // The "cloud" server is this very executable started with "mcp", so it is offered only when
    // the running program has one of these two names; another host, such as a test program, adds
    // none.
    if ((stem == "ondrel-workspace" || stem == "Ondrel Code") && !taken("cloud"))
      servers.push_back(McpServerSpec{"cloud", *own_exe, {"mcp"}, {}});
  }
  // Done after the built-in servers are added, so it covers an "ondrel" server from either source.
  // A root already set in its env is kept.
  if (project_root) {
    for (auto& s : servers) {
      if (s.name != "ondrel") continue;
      bool has = false;
      for (const auto& [n, v] : s.env) has = has || n == "ONDREL_PROJECT_ROOT";
      if (!has) s.env.emplace_back("ONDREL_PROJECT_ROOT", *project_root);
    }
  }
  return servers;
}

// ---- start and stop

std::expected<AcpStarted, std::string> acp_start(const AcpStartRequest& request) {
  const auto search_path = program_search_path();
  // 1-2: the servers the agent gets, with the project root for the tool.
  const auto companion_path = find_program_on_path("ondrel", search_path);
  std::optional<std::string> mcp_root = main_checkout_of(request.cwd, non_project_folders());
  std::vector<McpServerSpec> servers = session_mcp_servers(request.mcp_servers, companion_path, own_executable(),
                                                           mcp_root, search_path);
  // 3-4
  EventSink sink = current_sink();
  std::optional<std::string> companion;
  if (companion_path && cli_supports_client_calls(*companion_path)) companion = companion_path;
  // 5
  std::error_code ec;
  // This check and the search for the program come before the old session of the same name is
  // stopped, so a start refused here leaves that session running.
  if (!fs::is_directory(request.cwd, ec)) return std::unexpected(request.cwd + " is not a folder");
  // 6
  std::string program;
  std::vector<std::string> args;
  std::function<std::optional<std::pair<std::string, std::vector<std::string>>>(const std::string&)> bridge_finder;
  {
    // Only the copy is made under the lock; finding a bridge may be slow and must not hold up the
    // other hooks.
    std::lock_guard lk(g_hooks_mu);
    bridge_finder = g_bridge_finder;
  }
  std::optional<std::pair<std::string, std::vector<std::string>>> bridge;
  if (request.bridge_package)
    bridge = bridge_finder ? bridge_finder(*request.bridge_package) : acp_bridge_command(*request.bridge_package);
  // A bridge wins over the agent's own program; when none is found, that program is tried before
  // the start fails.
  if (bridge) {
    program = bridge->first;
    args = bridge->second;
    // The bridge's own arguments come first: a bridge of node with {"b.js"} and request arguments
    // {"--fast"} run as node b.js --fast.
    args.insert(args.end(), request.args.begin(), request.args.end());
  } else if (auto found = find_program_on_path(request.program, search_path)) {
    program = *found;
    args = request.args;
  } else if (request.bridge_package == kCodexBridge) {
    return std::unexpected(
        "Needs the Codex bridge: set it up in Settings \u203a Agents & models, then start the session again.");
  } else {
    return std::unexpected(request.program +
                           " was not found on the login PATH. Install it, then start the session again.");
  }
  // 7
  acp_stop(request.ws_session);
  // 8-9
  process::Command cmd = process::Command::argv(program, args);
  cmd.in(request.cwd);
  const LoginEnv login = login_shell_env();
  // A login shell that could not be read gives an empty map, and the session starts all the same.
  // PATH is settled apart from the rest of that map.
  std::map<std::string, std::string> login_vars = login ? *login : std::map<std::string, std::string>{};
  // The PATH the programs above were found on, which stays for the run.
  if (auto path = login_search_path()) login_vars["PATH"] = *path;
  else login_vars.erase("PATH");
  AgentEnvironment env = agent_environment(inherited_names(), login_vars, request.ws_session, request.env_first,
                                           request.env_second);
  for (auto& name : env.unset) cmd.unset(name);
  for (auto& [n, v] : env.set) cmd.env(n, v);
  auto child = process::spawn(cmd, process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Pipe);
  if (!child) return std::unexpected(program + ": " + child.error().sentence);
  // No session owns the child yet, so acp_stop could not reach it; its group is killed here before
  // each early return.
  if (!child->stdin_pipe()) {
    child->kill_group(SIGKILL);
    return std::unexpected("no stdin");
  }
  if (!child->stdout_pipe()) {
    child->kill_group(SIGKILL);
    return std::unexpected("no stdout");
  }
  // 10-11
  auto session = std::make_shared<AcpSession>();
  session->ws_session = request.ws_session;
  session->agent = request.agent;
  session->cwd = request.cwd;
  session->project_root = project_root_of(request.cwd);
  session->companion_program = companion;
  // The lambda holds its own copy of the sink, so events go to the one that was set when this
  // start began.
  session->emit = [sink](std::string_view name, const Json& payload) { emit_ui_event(sink, name, payload); };
  session->role_policy = request.role_policy;
  session->agent_input = std::move(child->stdin_pipe());
  UniqueFd out = std::move(child->stdout_pipe());
  UniqueFd err = std::move(child->stderr_pipe());
  // The pid and the three pipes are taken, and the guard set up, while child still owns the
  // process; it is moved into the session below.
  const uint32_t pid = static_cast<uint32_t>(child->pid());
  // An agent may not end when its input closes (the adapters that run a
  // model's own program keep it and its tool servers going), so its group
  // is ended after a quit or a crash of the application too. Without the
  // watcher the session still runs.
  if (auto guard = process::guard_group(*child)) session->agent_guard = std::move(*guard);
  session->agent_process = std::move(*child);
  // 12-13
  auto reader = start_named_thread("acp-read-" + request.ws_session,
                                   [session, fd = std::make_shared<UniqueFd>(std::move(out))] {
                                     // The closure holds the descriptor through a shared_ptr,
                                     // which keeps it copyable; the descriptor itself is moved out
                                     // when the thread runs, so the reader then owns it.
                                     read_agent_output(session, std::move(*fd), handle_agent_request);
                                   });
  // The reader has to run before the handshake, since it alone holds the agent's stdout and so the
  // answers. When it cannot start, the session is not in the table yet, so the process is killed
  // and reaped here.
  if (!reader) {
    std::lock_guard lk(session->process_mu);
    session->agent_process.kill_group(SIGKILL);
    session->agent_process.wait();
    return std::unexpected(reader.error());
  }
  // A failure to start the error reader is ignored.
  if (err)
    (void)start_named_thread("acp-err-" + request.ws_session,
                             [session, fd = std::make_shared<UniqueFd>(std::move(err))] {
                               stderr_tail_reader(session, std::move(*fd));
                             });
  // 14
  if (SessionPtr old = insert_session(session)) {
    // An old session turns up here only if another start of the same name got in after the
    // acp_stop above. The later one keeps the place in the table.
    std::lock_guard lk(old->process_mu);
    old->agent_process.kill_group(SIGKILL);
  }
  // 15
  auto opened = initialize_and_open(*session, request, servers);
  if (!opened) {
    // The session is in the table by now, so the ordinary stop does the whole clean-up.
    acp_stop(request.ws_session);
    return std::unexpected(opened.error());
  }
  // 16: the first message, with its files; a refused one fails the start
  // but leaves the session running for the next.
  {
    std::string text(request.prompt ? text::trim(*request.prompt) : std::string_view());
    // A prompt of nothing but spaces counts as none, and its files are then not sent either.
    if (!text.empty())
      if (auto sent = acp_prompt(request.ws_session, text, request.files); !sent)
        return std::unexpected(sent.error().sentence);
  }
  return AcpStarted{*opened, pid};
}

namespace {

// Ends a session already taken out of the table (so its end is not reported
// as the agent's own).
void stop_session(const SessionPtr& session) {
  // A reference into the session, which the caller's pointer keeps alive for the whole call.
  const std::string& ws_session = session->ws_session;
  std::function<void(const std::string&, uint32_t)> revoke;
  {
    std::lock_guard lk(g_hooks_mu);
    revoke = g_revoker;
  }
  {
    std::lock_guard lk(session->process_mu);
    // The token is revoked before the process is killed and reaped, while the pid still belongs to
    // this agent and cannot have been given to another process.
    if (revoke && session->agent_process.pid() > 0)
      revoke(ws_session, static_cast<uint32_t>(session->agent_process.pid()));
  }
  // Done while the agent still runs, so its waiting requests get an answer. process_mu is released
  // in between and taken again for the kill.
  cancel_pending_requests(*session);
  kill_session_terminals(*session);
  {
    std::lock_guard lk(session->process_mu);
    if (session->agent_process.pid() > 0) {
      session->agent_process.kill_group(SIGKILL);
      // SIGKILL cannot be caught, so this wait is short; it reaps the child, which would otherwise
      // stay as a zombie.
      session->agent_process.wait();
    }
  }
  // The readers are not waited for: they see the streams end and finish on
  // their own, the output reader reporting the agent's end.
}

}  // namespace

void acp_stop(const std::string& ws_session) {
  // Stopping a name that has no session does nothing, which lets acp_start call this without
  // asking first.
  if (SessionPtr session = remove_session(ws_session)) stop_session(session);
}

// ---- prompt, cancel, modes, answers

std::expected<void, Failure> acp_prompt(const std::string& ws_session, const std::string& text,
                                        const std::vector<std::string>& files) {
  // All that can fail early is done before the turn is claimed, so these returns have no flag to
  // give back.
  auto session = TRY(acp_session_handle(ws_session));
  auto sid = TRY(acp_agent_session_id(*session));
  auto blocks = TRY(prompt_blocks(text, files, session->accepts_images.load()));
  bool expected = false;
  // Test and claim are one atomic step, so of two messages sent at once exactly one starts a turn
  // and the other is answered busy.
  if (!session->turn_running.compare_exchange_strong(expected, true))
    return std::unexpected(Failure(ErrorCode::busy, "The agent is still working on the last message."));
  SessionPtr s = session;
  // Success means only that the turn has started; what the agent answers, failures included,
  // arrives later as events. The copied pointer keeps the session alive until the turn is over.
  auto started = start_named_thread("acp-turn-" + ws_session, [s, text, sid, b = std::move(blocks)]() mutable {
    run_prompt_turn(s, text, sid, std::move(b));
  });
  if (!started) {
    // run_prompt_turn would have released the claim, but it did not run; left set, it would refuse
    // each later message as busy.
    s->turn_running.store(false);
    return std::unexpected(started.error());
  }
  return {};
}

void cancel_pending_requests(AcpSession& session) {
  std::vector<std::pair<std::string, PendingAgentRequest>> taken;
  {
    std::lock_guard lk(session.agent_requests_mu);
    // The swap empties the list in one step, so two cancels at once do not answer the same request
    // twice, and the replies are written without the lock.
    taken.swap(session.pending_agent_requests);
  }
  for (auto& [key, request] : taken) acp_reply(session, request.rpc_id, cancelled_answer(request.kind));
}

std::expected<void, Failure> acp_cancel(const std::string& ws_session) {
  auto session = TRY(acp_session_handle(ws_session));
  // ACP wants open permission requests answered as cancelled when a turn is cancelled; an agent
  // blocked on one might otherwise not get to end its turn.
  cancel_pending_requests(*session);
  auto sid = TRY(acp_agent_session_id(*session));
  Json note = Json::object();
  // Sent without an id, so it is a notification and no answer comes back. The turn ends when the
  // pending session/prompt request returns, and run_prompt_turn then emits turn_end.
  note["jsonrpc"] = "2.0";
  note["method"] = "session/cancel";
  note["params"] = Json{{"sessionId", sid}};
  return acp_send(*session, note);
}

std::expected<void, std::string> acp_driver_set_mode(const std::string& ws_session, const std::string& mode_id) {
  auto session = TRY(acp_session_handle(ws_session));
  auto sid = TRY(acp_agent_session_id(*session));
  // Unlike switch_agent_mode, this passes the agent's refusal on to the caller. It leaves
  // mode_to_restore alone, so a mode noted there is still brought back when a later policy is not
  // read-only.
  TRY(acp_request(*session, "session/set_mode", Json{{"sessionId", sid}, {"modeId", mode_id}}, kSetModeLimit));
  record_current_mode(*session, mode_id);
  emit_agent_event(*session, Json{{"type", "mode"}, {"id", mode_id}});
  return {};
}

std::expected<void, std::string> acp_respond(const std::string& ws_session, const std::string& request_id,
                                             const std::string& option_id) {
  auto session = TRY(acp_session_handle(ws_session));
  return respond_to_request(*session, request_id, option_id);
}

void acp_set_mode(AcpSession& session, const RolePolicy& policy) {
  Json modes;
  {
    std::lock_guard lk(session.modes_mu);
    // Works on a copy, so the lock is not held while a switch waits for the agent, which can take
    // up to kSetModeLimit.
    modes = session.modes;
  }
  std::optional<std::string> current;
  if (modes.is_object() && modes.contains("currentModeId") && modes["currentModeId"].is_string())
    current = modes["currentModeId"].get<std::string>();
  std::optional<std::string> applied;
  if (policy.read_only) {
    std::vector<std::string> ids;
    if (modes.is_object() && modes.contains("availableModes") && modes["availableModes"].is_array())
      for (const auto& m : modes["availableModes"])
        if (m.is_object() && m.contains("id") && m["id"].is_string()) ids.push_back(m["id"].get<std::string>());
    std::optional<std::string> chosen;
    // The wanted names are in order of preference and lead the search, not the agent's list: with
    // "ask" and "Plan" on offer, "Plan" is chosen. The agent's own spelling is kept, as that is
    // what it expects back.
    for (std::string_view want : {"read-only", "readonly", "read_only", "plan", "ask"}) {
      for (const auto& id : ids)
        if (ascii_iequal(id, want)) {
          chosen = id;
          break;
        }
      if (chosen) break;
    }
    if (chosen) {
      // When the agent is already in the chosen mode no request is sent, and it counts as applied.
      bool done = current == chosen || switch_agent_mode(session, *chosen);
      if (done) {
        applied = chosen;
        std::lock_guard lk(session.restore_mu);
        // Only the first switch notes the mode to go back to. From "code" to "plan", "code" is
        // noted; a second read-only policy then finds "plan" current and leaves the note as it is.
        if (!session.mode_to_restore && current && *current != *chosen) session.mode_to_restore = current;
      }
    }
  } else {
    std::optional<std::string> restore;
    {
      std::lock_guard lk(session.restore_mu);
      // Taken and cleared in one step, so the earlier mode is asked for once, even if the switch
      // then fails.
      restore = std::exchange(session.mode_to_restore, std::nullopt);
    }
    if (restore) (void)switch_agent_mode(session, *restore);
  }
  // applied is empty when no read-only mode was offered or the switch failed, so the explanation
  // can tell these cases from an applied mode. A policy without a name is put in force without a
  // notice.
  if (!policy.name.empty())
    emit_agent_event(session,
                     Json{{"type", "notice"}, {"kind", "role"}, {"message", explain_permission_mode(policy, applied)}});
  std::lock_guard lk(session.policy_mu);
  // Stored whether or not the agent changed its mode, so the session's policy does not hang on
  // what the agent supports.
  session.role_policy = policy;
}

// ---- the driver object

std::expected<AgentStartResult, std::string> AcpDriver::start(const AgentStartRequest& request) {
  // A refused first message also comes back as a failure here, although the session is then
  // running and can take further prompts.
  auto started = TRY(acp_start(acp_request_from(request)));
  return AgentStartResult{started.pid, started.agent_session_id};
}

std::expected<void, Failure> AcpDriver::prompt(const std::string& session_id, const std::string& text,
                                               const std::vector<std::string>& files) {
  return acp_prompt(session_id, text, files);
}

std::expected<void, std::string> AcpDriver::respond(const std::string& session_id, const std::string& request_id,
                                                    const std::string& option_id) {
  return acp_respond(session_id, request_id, option_id);
}

std::expected<void, std::string> AcpDriver::cancel(const std::string& session_id) {
  // acp_cancel fails with a Failure, while this interface answers with plain text.
  return sentence_only(acp_cancel(session_id));
}

std::expected<void, std::string> AcpDriver::set_mode(const std::string& session_id, const std::string& mode) {
  return acp_driver_set_mode(session_id, mode);
}

void AcpDriver::stop(const std::string& session_id) { acp_stop(session_id); }

}  // namespace ondrel::acp

#include "features/acp/agent_start.hpp"

#include "base/failure.hpp"
#include "base/login_env.hpp"
#include "base/text.hpp"
#include "features/access/agent_access.hpp"
#include "features/access/agent_signin.hpp"
#include "features/access/models_catalog.hpp"
#include "features/access/ondrel_capabilities.hpp"
#include "features/access/proxy_status.hpp"
#include "features/acp/acp_driver.hpp"
#include "features/acp/attach_notes.hpp"
#include "features/acp/role_rules.hpp"
#include "features/agents/agent_brief.hpp"
#include "features/agents/drivers.hpp"
#include "features/agents/queen_agents.hpp"
#include "features/attach/companion_locate.hpp"
#include "features/attach/plan_store.hpp"
#include "features/attach/session_identity.hpp"
#include "features/companion/client/runners.hpp"
#include "features/orchestrator/queen_agent.hpp"
#include "features/plans/decisions.hpp"
#include "features/roles/roles.hpp"
#include "features/terminals/sessions.hpp"

namespace ondrel::acp {

namespace {

bool given(const std::optional<std::string>& v) { return v && !text::trim(*v).empty(); }

bool safe_shell_word(const std::string& w) {
  if (w.empty()) return false;
  for (char c : w)
    if (!text::is_ascii_alnum(c) && std::string_view("-_./=:@%+,").find(c) == std::string_view::npos) return false;
  return true;
}

std::string shell_quote_word(const std::string& w) {
  if (safe_shell_word(w)) return w;
  std::string out = "'";
  for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::expected<AgentStartResult, Failure> start_agent(TerminalService& terminals, const std::filesystem::path& data_dir,
                                                     const AgentStartArgs& a) {
  // 1-2: the agent and its driver kind.
  auto profile = agent_driver_lookup(a.agent);
  if (!profile) return std::unexpected("Unknown agent: " + a.agent);
  if (profile->driver == "claude-pty") return std::unexpected("Claude Code starts in a terminal (spawn_session).");
  // 3-5: the Orchestrator, or the person's or an agent's session with its role.
  RolePolicy rules;
  // The Orchestrator runs in her own folder and reaches her tools through
  // this executable's `mcp` mode with her own configuration.
  std::string cwd = a.cwd;
  if (a.queen) {
    if (!profile->caps.queen) return std::unexpected(profile->name + " cannot run the Orchestrator.");
    auto folder = orchestrator_folder();
    if (!folder) return std::unexpected(std::string(kOrchestratorFolderRefusal));
    cwd = *folder;
  }
  if (!a.queen && !a.person && !profile->caps.approvals)
    return std::unexpected(profile->name + " runs tools without asking for approval: only the person can start it.");
  // Her role is her own: a role sent for her is not looked at.
  const std::optional<std::string> role = a.queen ? std::nullopt : a.role;
  auto role_rules = TRY(agent_role_rules(data_dir, *profile, role));
  rules = std::move(role_rules);
  if (given(role)) {
    // A role on Ondrel's models, or whose model the team's catalog offers,
    // cannot run here: the gateway serves Claude Code only.
    auto found = find_role(data_dir, std::string(text::trim(*role)));
    if (found) {
      const bool on_ondrel = found->source == ModelSource::ondrel;
      const bool offered = !found->source && !text::trim(found->model).empty() &&
                           is_model_offered(read_models_catalog(false), found->model);
      if (on_ondrel || offered)
        return std::unexpected(role_ondrel_refusal(found->name.empty() ? found->id : found->name,
                                                   "Ondrel models are not available for " + profile->name + " yet",
                                                   offered));
    }
  }
  // 6-8
  auto driver = TRY(find_agent_driver(profile->driver));
  const uint64_t ticket = bump_start_ticket(terminals, a.id);
  auto current = [&] { return start_ticket_current(terminals, a.id, ticket); };
  // The login environment and the companion's capability record, fresh
  // for what follows.
  refresh_ondrel_capabilities();
  if (!current()) return std::unexpected(start_cancelled());
  // 9-12: the session's own variables, its MCP servers and environment.
  EnvPairs own = session_identity_env(a.id);
  merge_env_vars(own, session_role_env(cwd, role, a.queen).env);
  std::vector<McpServerSpec> servers;
  if (profile->attach.mcp) servers.push_back(McpServerSpec{"ondrel", "ondrel", {}, own});
  if (a.queen) servers.push_back(TRY(queen_mcp_server(a.id)));
  const auto ondrel = find_ondrel_cli();
  EnvPairs env{{"ONDREL_WS_SESSION", a.id}};
  env.insert(env.end(), own.begin(), own.end());
  // 13-14: model access and client calls.
  const ProxyStatus proxy = ensure_proxy();
  // The Orchestrator's agent uses its own login; a helper session uses a
  // provider key only where the person allowed helpers to.
  const AccessMode who = a.queen ? AccessMode::Never : a.person ? AccessMode::Always : AccessMode::HelperOnly;
  const uint8_t mode = static_cast<uint8_t>(who);
  EnvPairs access = ondrel::agent_access(data_dir, profile->id, a.id, mode, proxy.ready, proxy.port);
  env.insert(env.end(), access.begin(), access.end());
  if (!current()) return std::unexpected(start_cancelled());
  std::optional<KeyRoute> route;
  if (auto cached = cached_agent_access(a.id)) route = KeyRoute{cached->provider, cached->via_proxy};
  const bool client_calls = ondrel && cli_supports_client_calls(*ondrel);
  if (!current()) return std::unexpected(start_cancelled());
  // 15: the attach plan.
  AttachPlan plan = acp_attach_plan(profile->id, a.id, profile->attach.mcp, ondrel.has_value(), route, client_calls);
  acp_hook_notes(plan, profile->name, profile->attach.agent_hooks, profile->attach.setup_key,
                 companion_hooks_of(profile->id));
  store_attach_plan(a.id, std::move(plan));
  // 16-18: the Orchestrator's agent record; the first message goes with the
  // start unless a brief goes first.
  // The Orchestrator's own brief holds the gateway note: no second brief.
  const bool brief_pending = !a.queen && profile->attach.mcp && profile->attach.guide && ondrel.has_value();
  // A blank message is none; one that is given goes as it was sent.
  std::optional<std::string> message;
  if (given(a.prompt)) message = *a.prompt;
  AgentStartRequest request;
  request.session_id = a.id;
  request.folder = cwd;
  if (a.resume_id && !a.resume_id->empty()) request.resume_id = a.resume_id;
  // Files sent without a message go with the start too.
  if (!brief_pending && !a.queen) {
    request.prompt = message;
    request.files = a.files;
  }
  request.env = std::move(env);
  request.mcp_servers = std::move(servers);
  request.profile = *profile;
  request.rules = rules_json(rules);
  if (a.queen) add_queen_agent(a.id, profile->id, a.queen_ask);
  else forget_queen_agent(a.id);
  if (brief_pending) {
    auto team_rules = team_rules_text(a.cwd);
    if (!current()) return std::unexpected(start_cancelled());
    hold_agent_brief(a.id, profile->id, team_rules);
  } else {
    drop_agent_brief(a.id);
  }
  // 19-21
  set_queen_session(a.id, QueenSessionEvent::started, a.queen);
  const std::string driver_name = driver->name();
  auto started = driver->start(request);
  if (!started) {
    forget_queen_agent(a.id);
    drop_agent_brief(a.id);
    set_queen_session(a.id, QueenSessionEvent::failed, a.queen);
    return std::unexpected(started.error());
  }
  remember_session_driver(a.id, driver_name);
  const bool resumed = request.resume_id && started->agent_session_id == request.resume_id;
  if (a.queen) {
    set_queen_agent_fresh(a.id, resumed);
    if (message) {
      TRY(driver->prompt(a.id, queen_acp_brief(a.id, *message), a.files));
    }
  }
  // 22: the held first message, with the brief in front.
  if (brief_pending) {
    if (resumed) drop_agent_brief(a.id);
    if (message) {
      TRY(driver->prompt(a.id, wrap_with_agent_brief(a.id, *message), a.files));
    }
  }
  return *started;
}

std::expected<Json, Failure> agent_start(TerminalService& terminals, const std::filesystem::path& data_dir,
                                         const AgentStartArgs& a) {
  return write_record(TRY(start_agent(terminals, data_dir, a)));
}

std::expected<void, std::string> set_agent_role(const std::filesystem::path& data_dir, const std::string& id,
                                                const std::string& agent, const std::string& role) {
  auto profile = agent_driver_lookup(agent);
  if (!profile) return std::unexpected("Unknown agent: " + agent);
  auto rules = TRY(agent_role_rules(data_dir, *profile, role));
  if (profile->driver != "acp") return {};
  if (!running_agent_driver(id)) return {};
  auto session = TRY(acp_session_handle(id));
  acp_set_mode(*session, rules);
  return {};
}

std::optional<std::string> agent_tui_line(const std::string& agent, const std::string& id) {
  auto profile = agent_driver_lookup(agent);
  if (!profile) return std::nullopt;
  if (id.empty() || !text::is_ascii_alnum(id[0])) return std::nullopt;
  for (char c : id)
    if (!text::is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return std::nullopt;
  if (profile->launch.tui_resume.empty()) return std::nullopt;
  std::string line;
  for (std::string word : profile->launch.tui_resume) {
    for (size_t at = word.find("{id}"); at != std::string::npos; at = word.find("{id}", at + id.size()))
      word.replace(at, 4, id);
    line += (line.empty() ? "" : " ") + shell_quote_word(word);
  }
  return line;
}

}  // namespace ondrel::acp

#include "features/launch/claude_launch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "app_api/app_state.hpp"
#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/login_env.hpp"
#include "base/named_thread.hpp"
#include "base/places.hpp"
#include "base/process.hpp"
#include "base/program_lookup.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "features/agents/queen_agents.hpp"
#include "features/claude_tools/claude_tools.hpp"
#include "features/launch/agent_args.hpp"
#include "features/launch/launch_notes.hpp"
#include "features/launch/launch_script.hpp"
#include "features/launch/profiles.hpp"
#include "features/launch/queen_launch.hpp"
#include "features/launch_plan/launch_plan.hpp"
#include "features/orchestrator/conversations.hpp"
#include "features/orchestrator/queen_reg.hpp"
#include "features/remote/shell_text.hpp"
#include "features/roles/brief_facts.hpp"
#include "features/roles/roles.hpp"
#include "features/terminals/sessions.hpp"
#include "records/model_catalog.hpp"

namespace ondrel {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBalanceSettingsNote =
    "The app could not write this session's settings for your Ondrel balance, so this session uses your own "
    "subscription.";
constexpr const char* kNoRightsHookInSettings =
    "The session's settings with Ondrel's rights hook could not be written, so the session was not started.";

bool is_folder(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

// Under PowerShell Claude Code's arguments go through a file in the temporary
// folder, which the launcher reads and deletes before it starts Claude Code
// with them verbatim; the command's leading "claude " is not one of them.
std::expected<std::string, Failure> powershell_claude_launch(const std::string& id, std::string_view line) {
  if (line.starts_with("claude ")) line.remove_prefix(7);
  std::error_code ec;
  const fs::path folder = fs::temp_directory_path(ec);
  auto file = ec ? std::expected<fs::path, Failure>(std::unexpected(system_failure(ec.value(), ec.message())))
                 : write_cloud_args_file(folder, id, line);
  if (!file)
    return std::unexpected(file.error().reworded("The session's start arguments could not be written (" +
                                                 file.error().sentence + "). The session was not started."));
  return powershell_agent_launch(file->string());
}

}  // namespace

namespace {

constexpr std::string_view kBalanceSettingsReason =
    "The app could not write this session's settings for your Ondrel balance";

}  // namespace

std::optional<std::string> balance_settings_refusal(const std::optional<Role>& role, const Json& catalog) {
  if (!role) return std::nullopt;
  return role_model_refusal(*role, catalog, kBalanceSettingsReason);
}

std::optional<std::string> balance_settings_refusal(const OrchestratorStart& her) {
  if (!her.model_source || *her.model_source != "ondrel") return std::nullopt;
  return queen_model_refusal(kBalanceSettingsReason);
}

std::optional<std::string> own_subscription_refusal(const OrchestratorStart& her,
                                                    const std::vector<std::string>& notes) {
  if (!her.model_source || *her.model_source != "ondrel") return std::nullopt;
  if (notes.empty()) return queen_model_refusal();
  return queen_model_refusal(own_subscription_note(notes.front()));
}

std::optional<std::string> own_subscription_refusal(const std::optional<Role>& role, const Json& catalog,
                                                    const std::vector<std::string>& notes) {
  if (!role) return std::nullopt;
  return role_model_refusal(*role, catalog, notes.empty() ? std::string() : own_subscription_note(notes.front()));
}

bool role_model_may_come_from_catalog(const Role& role) { return !role.source && !text::trim(role.model).empty(); }

std::optional<std::string> role_model_refusal(const Role& role, const Json& catalog, std::string_view reason) {
  const bool offered = role_model_may_come_from_catalog(role) && catalog.is_object() &&
                       is_model_offered(catalog, role.model);
  if (role.source != ModelSource::ondrel && !offered) return std::nullopt;
  return role_ondrel_refusal(role.name.empty() ? role.id : role.name, reason, offered);
}

std::optional<std::string> claude_program_path() {
  if (auto home = text::env_text("HOME")) {
    fs::path local = fs::path(*home) / ".claude" / "local" / "claude";
    struct stat st{};
    if (::stat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
      return local.string();
  }
  return find_program_on_path("claude");
}

std::expected<std::string, std::string> find_claude_program() {
  if (auto found = claude_program_path()) return *found;
  return std::unexpected(std::string(
      "Claude Code was not found on this computer. Install it (https://docs.claude.com/en/docs/claude-code/setup), "
      "then start the session again."));
}

fs::path claude_tools_store(const fs::path& data_dir) {
  return data_dir.empty() ? fs::path() : data_dir / "claude-tools.json";
}

void learn_claude_tools_at_start(const fs::path& data_dir) {
  auto started = start_named_thread("claude-tools", [store = claude_tools_store(data_dir)] {
    (void)login_shell_env();
    if (auto program = find_claude_program())
      (void)claude_tools::unknown_tools(store, *program, claude_tools::app_rule_tools());
  });
  if (!started) std::fprintf(stderr, "claude tools: %s\n", started.error().c_str());
}

std::string claude_command_line(const ClaudeCommand& c) {
  constexpr const char* kStreamFlags =
      " -p --input-format stream-json --output-format stream-json --verbose --permission-prompt-tool stdio";
  std::string line = c.program + (c.stream ? kStreamFlags : "") + (c.resume ? " --resume " : " --session-id ") +
                     c.claude_session_id + " --settings " + quote_shell_arg(c.settings_path, c.windows);
  if (!c.mcp_configs.empty()) {
    line += " --mcp-config";
    for (const auto& p : c.mcp_configs) line += " " + quote_shell_arg(p, c.windows);
  }
  line += c.agent_args;
  if (c.first_message && !c.stream) line += " -- " + quote_shell_arg(*c.first_message, c.windows);
  return line;
}

std::optional<std::string> first_message_of(const std::optional<std::string>& prompt, bool resume) {
  if (resume || !prompt) return std::nullopt;
  auto t = text::trim(*prompt);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

int who_started(bool queen, bool person) { return queen ? 2 : person ? 0 : 1; }

std::optional<std::string> launch_permission_mode(const ClaudeStart& s, const std::optional<Role>& role) {
  if (s.claude.stream) return std::string();
  return session_permission_mode(s.worker.permission, role);
}

std::optional<std::string> launch_permission_mode(const OrchestratorStart&) { return std::string(); }

namespace {

// What the kind of start decides in its Claude Code launch; the rest is the
// same for every kind.
struct ClaudeRoad {
  // 0 the person, 1 someone for them, 2 the Orchestrator.
  int starter = 1;
  // The Orchestrator's folder when the session runs there, whatever folder
  // was asked for and whatever worktree the rights make.
  std::optional<std::string> her_folder;
  // The hook settings its own settings file starts from.
  fs::path base_settings;
  // The worker's part: role, rights, worktree, arguments (empty for hers).
  WorkerPart worker;
  // The session's role variables are the Orchestrator's.
  bool orchestrator_env = false;
  // Hers only: whether the Ondrel balance is wanted, in place of the
  // worker's rule (her model comes from Ondrel and one is named).
  std::optional<bool> her_balance;
  std::function<std::optional<std::string>(const std::optional<Role>&)> permission_mode;
  std::function<std::optional<std::string>(const std::optional<Role>&, const Json&)> balance_refusal;
  // Why it does not start on the person's own subscription.
  std::function<std::optional<std::string>(const std::optional<Role>&, const Json& catalog,
                                           const std::vector<std::string>& notes)>
      own_refusal;
  // Her arguments and MCP configuration, in place of a worker's.
  std::function<std::expected<QueenLaunchParts, std::string>(bool balance_in_use, bool strict, bool windows)> own_args;
};

std::expected<ClaudeLaunch, Failure> build_claude_launch_on(AppState& state, AppHandle& app, const ClaudeRequest& r,
                                                            const ClaudeRoad& road, const std::string& shell,
                                                            const std::function<bool()>& still_current) {
  const WorkerPart& w = road.worker;
  Runtime& rt = Runtime::global();

  // What the features add to the launch, step by step into one plan.
  const launch_plan::Contributors& steps = TRY(launch_plan::contributors_of(state));
  launch_plan::LaunchFacts facts{.state = state,
                                 .session_id = r.id,
                                 .claude_session_id = r.claude_session_id,
                                 .task = w.task,
                                 .spawned_by = w.spawned_by,
                                 .orchestrator = road.orchestrator_env};
  launch_plan::LaunchPlan parts;
  auto run_step = [&](launch_plan::Step step) { return rt.block_on([&] { return steps.run(step, facts, parts); }); };
  // What it finds is for later steps; a probe that fails does not stop the
  // start.
  (void)run_step(launch_plan::Step::login_env);
  if (!still_current()) return std::unexpected(start_cancelled());
  TRY(run_step(launch_plan::Step::model_proxy));

  std::optional<Role> role;
  if (given(w.role)) role = rt.block_on([&] { return find_role(state.data_dir, *w.role); });
  facts.role = role;

  // Model access: the Ondrel balance through the gateway, or the person's
  // own subscription (with a note when the balance was wanted).
  const bool wants_balance = road.her_balance ? *road.her_balance
                                              : r.balance && (!role || role->source != ModelSource::own);
  facts.balance = wants_balance;
  facts.model = given(r.model) ? *r.model : role ? role->model : std::string();
  facts.starter = road.starter;
  // The project's own Claude settings count, also for a session that runs
  // in the Orchestrator's folder; the page names no folder for hers.
  facts.folder = road.orchestrator_env ? road.her_folder.value_or(r.cwd) : r.cwd;
  TRY(run_step(launch_plan::Step::model_access));
  if (road.own_refusal && !parts.balance_in_use)
    if (auto refused = road.own_refusal(role, parts.catalog, parts.notes)) return std::unexpected(*refused);
  for (const auto& note : parts.notes) emit_launch_note(app, r.id, note);
  parts.notes.clear();
  if (!still_current()) return std::unexpected(start_cancelled());
  // The Orchestrator registers with this computer's companion tool before
  // the rest of her start is made.
  if (road.own_args) queen_reg_sync_session(r.id, std::nullopt, "Rovur");

  // The worker's rights: a folder to bind, a companion hook that enforces
  // them, and a worktree of its own where the role writes in one. A refusal
  // after the worktree was made gives it back.
  std::optional<std::string> worktree;
  const std::optional<Role> role_launch = rt.block_on(
      [&] { return apply_role_to_launch(state.data_dir, road.orchestrator_env, w.role); });
  facts.rights_role = role_launch;
  if (role_launch) {
    if (!rt.block_on([&] { return is_folder(r.cwd); }))
      return std::unexpected(r.cwd +
                             " is not a folder here, so the role's rights have no worktree. The session was "
                             "not started.");
    TRY(run_step(launch_plan::Step::rights_check));
    if (!still_current()) return std::unexpected(start_cancelled());
    facts.folder = r.cwd;
    facts.branch = w.branch;
    TRY(run_step(launch_plan::Step::worktree));
    if (parts.worktree && !road.her_folder) worktree = *parts.worktree;
  }

  // The session folder: its worktree, else the folder asked for; the home
  // folder when that is not a folder here. The Orchestrator's folder is
  // taken as it is.
  std::string folder = worktree.value_or(r.cwd);
  if (!rt.block_on([&] { return is_folder(folder); })) folder = home_dir_or_root();
  if (road.her_folder) folder = *road.her_folder;
  facts.folder = folder;
  facts.role_name = w.role;
  TRY(run_step(launch_plan::Step::role_env));
  const EnvPairs role_env = parts.role_env;

  if (!r.claude_session_id) return std::unexpected("missing claude session id");
  if (!is_valid_claude_session_id(*r.claude_session_id)) return std::unexpected("invalid claude session id");

  TRY(run_step(launch_plan::Step::folder_trust));
  if (role_launch) TRY(run_step(launch_plan::Step::rights_here));

  // The deny rules of the session's arguments and settings name only tools
  // this Claude Code knows, as far as that is learned; until it is, every
  // rule is kept.
  const std::set<std::string> unknown_tools = rt.block_on([&] {
    auto program = find_claude_program();
    std::vector<std::string> asked = claude_tools::app_rule_tools();
    if (role) asked.insert(asked.end(), role->deny.begin(), role->deny.end());
    return program ? claude_tools::unknown_tools_for_start(claude_tools_store(state.data_dir), *program, asked)
                   : std::set<std::string>{};
  });

  ClaudeCommand cmd;
  cmd.resume = r.resume;
  cmd.claude_session_id = *r.claude_session_id;
  cmd.first_message = first_message_of(r.prompt, r.resume);

  // The attach plan: the session's settings file with the hooks, the MCP
  // configuration and the variables.
  facts.base_settings = road.base_settings;
  facts.attach_mode = r.ondrel_mode;
  facts.permission_mode = road.permission_mode(role);
  facts.unknown_tools = unknown_tools;
  TRY(run_step(launch_plan::Step::claude_attach));
  // The settings for the balance could not be written: the session runs on
  // the person's own subscription instead, unless it may run only on a
  // model from Ondrel.
  if (parts.settings_path.empty() && parts.balance_in_use) {
    TRY(run_step(launch_plan::Step::own_access));
    TRY(run_step(launch_plan::Step::claude_attach));
    if (auto refused = road.balance_refusal(role, parts.catalog)) return std::unexpected(*refused);
    emit_launch_note(app, r.id, std::string(kBalanceSettingsNote) + "\r\n");
    parts.provider_env = std::move(parts.own_env);
    parts.balance_in_use = false;
  }
  cmd.settings_path = parts.settings_path.string();
  if (parts.companion_mcp_config) cmd.mcp_configs.push_back(parts.companion_mcp_config->string());

  const bool balance_in_use = parts.balance_in_use;
  EnvPairs agent_env = parts.attach_env;
  if (parts.rights_hook) {
    if (!parts.settings_rights_hook) return std::unexpected(kNoRightsHookInSettings);
    TRY(run_step(launch_plan::Step::compiler_cache));
  }
  for (auto& kv : parts.env) agent_env.push_back(std::move(kv));
  merge_env_vars(agent_env, role_env);

  // A worker whose role reaches the application's tools gets its own MCP
  // configuration; without it the session still starts.
  TRY(run_step(launch_plan::Step::worker_tools));
  for (const auto& p : parts.mcp_configs) cmd.mcp_configs.push_back(p.string());

  // The worker's arguments: its role, the team's binding rules and the
  // project's forges for its brief.
  TRY(run_step(launch_plan::Step::team_rules));
  const std::optional<std::string>& rules = parts.system_prompt;
  // Under PowerShell the words of Claude Code's command line are quoted by
  // Windows' rules; elsewhere by POSIX's.
  const bool powershell = is_powershell(shell);
  cmd.windows = powershell;
  AgentArgsRequest args = agent_args_request(r, w, state.data_dir);
  args.windows = powershell;
  args.build_host = w.on_mac;
  args.system_prompt = rules;
  args.gateway = claude_agent_flag(parts.companion_tools);
  args.keep_role_model = balance_in_use;
  args.unknown_tools = unknown_tools;
  if (given(w.role)) args.brief = rt.block_on([&] { return role_brief_facts(folder, std::nullopt); });
  args.brief.solo = w.solo;
  cmd.agent_args = agent_args_line(args);
  if (road.own_args) {
    const bool strict = parts.companion_mcp_config.has_value();
    auto own = TRY(rt.block_on([&] { return road.own_args(balance_in_use, strict, powershell); }));
    cmd.mcp_configs.push_back(own.mcp_config);
    cmd.agent_args = own.agent_args;
  }
  // A worker's first message carries the team's rules; hers never does.
  if (!road.own_args && cmd.first_message && rules && !rules->empty())
    cmd.first_message = *rules + "\n\n" + *cmd.first_message;

  TRY(run_step(launch_plan::Step::identity));
  ProviderCarriers carriers = provider_carriers(parts.provider_env);
  if (r.stream) {
    auto program = TRY(rt.block_on([] { return find_claude_program(); }));
    // PowerShell's launcher looks Claude Code up by its name itself.
    cmd.program = powershell ? "claude" : quote_shell_arg(program);
    cmd.stream = true;
    std::string line = claude_command_line(cmd);
    if (powershell) line = TRY(powershell_claude_launch(r.id, line));
    // The plan is kept once nothing can refuse the start any more.
    TRY(run_step(launch_plan::Step::attach_kept));
    ClaudeLaunch out;
    out.argv = agent_launch_command(powershell, agent_env, carriers.renames, line, shell);
    out.folder = folder;
    out.own_env = parts.session_env;
    merge_env_vars(out.own_env, parts.identity_env);
    out.provider_env = carriers.carriers;
    out.first_message = cmd.first_message;
    return out;
  }
  std::string line = claude_command_line(cmd);
  if (powershell) line = TRY(powershell_claude_launch(r.id, line));
  TRY(run_step(launch_plan::Step::attach_kept));

  ClaudeLaunch out;
  out.argv = login_shell_argv_for(shell, agent_launch_script(powershell, agent_env, carriers.renames, line, shell));
  out.folder = folder;
  out.own_env = parts.session_env;
  merge_env_vars(out.own_env, parts.identity_env);
  out.provider_env = carriers.carriers;
  return out;
}

}  // namespace

std::expected<ClaudeLaunch, Failure> build_claude_launch(AppState& state, AppHandle& app, const ClaudeStart& s,
                                                         const std::string& shell,
                                                         const std::function<bool()>& still_current) {
  ClaudeRoad road;
  road.starter = who_started(false, s.worker.person);
  if (s.her_folder) road.her_folder = state.queen_dir.string();
  road.base_settings = state.settings_path;
  road.worker = s.worker;
  road.permission_mode = [&](const std::optional<Role>& role) { return launch_permission_mode(s, role); };
  road.balance_refusal = [](const std::optional<Role>& role, const Json& catalog) {
    return balance_settings_refusal(role, catalog);
  };
  road.own_refusal = [](const std::optional<Role>& role, const Json& catalog, const std::vector<std::string>& notes) {
    return own_subscription_refusal(role, catalog, notes);
  };
  return build_claude_launch_on(state, app, s.claude, road, shell, still_current);
}

std::expected<ClaudeLaunch, Failure> build_claude_launch(AppState& state, AppHandle& app, const OrchestratorStart& s,
                                                         const std::string& shell,
                                                         const std::function<bool()>& still_current) {
  ClaudeRoad road;
  road.starter = who_started(true, false);
  // She runs in her own folder, whatever the page names.
  road.her_folder = state.queen_dir.string();
  // Her conversations carry her permit hook.
  road.base_settings = state.queen_hooks_path;
  road.orchestrator_env = true;
  road.her_balance = s.claude.balance && s.model_source && *s.model_source == "ondrel" && s.claude.model &&
                     !text::trim(*s.claude.model).empty();
  road.permission_mode = [&](const std::optional<Role>&) { return launch_permission_mode(s); };
  road.balance_refusal = [&](const std::optional<Role>&, const Json&) { return balance_settings_refusal(s); };
  road.own_refusal = [&](const std::optional<Role>&, const Json&, const std::vector<std::string>& notes) {
    return own_subscription_refusal(s, notes);
  };
  road.own_args = [&](bool balance_in_use, bool strict, bool windows) {
    // She is one of the Orchestrator's sessions from here on, in a terminal
    // or in the stream; her session's end withdraws it.
    note_terminal_queen(s.claude.id);
    return queen_launch_parts(state.queen_mcp_path, s, balance_in_use, strict, windows);
  };
  return build_claude_launch_on(state, app, s.claude, road, shell, still_current);
}

}  // namespace ondrel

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
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "features/access/agent_access.hpp"
#include "features/access/gateway_access.hpp"
#include "features/access/models_catalog.hpp"
#include "features/access/proxy_status.hpp"
#include "features/attach/attach_plan.hpp"
#include "features/attach/claude_config.hpp"
#include "features/attach/companion_locate.hpp"
#include "features/attach/folder_trust.hpp"
#include "features/attach/plan_store.hpp"
#include "features/claude_tools/claude_tools.hpp"
#include "features/launch/agent_args.hpp"
#include "features/launch/launch_notes.hpp"
#include "features/launch/launch_script.hpp"
#include "features/launch/profiles.hpp"
#include "features/launch/queen_launch.hpp"
#include "features/launch/worker_worktree.hpp"
#include "features/orchestrator/conversations.hpp"
#include "features/plans/decisions.hpp"
#include "features/remote/shell_text.hpp"
#include "features/rights/compiler_cache.hpp"
#include "features/rights/document.hpp"
#include "features/rights/hook_probe.hpp"
#include "features/rights/prepare.hpp"
#include "features/rights/worker_mcp.hpp"
#include "features/roles/brief_facts.hpp"
#include "features/roles/roles.hpp"
#include "features/terminals/sessions.hpp"

namespace ondrel {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNoRightsHook =
    "Role rights are on, but the Ondrel on this computer has no ondrel hook rights, so this role's rights cannot be "
    "enforced. The session was not started. Install an Ondrel with session rights, or turn off \u201cEnforce role "
    "rights\u201d in Settings \u203a Roles.";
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

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The model access a plan is made with, from the session's cached record.
std::optional<ModelAccess> access_of(const std::optional<SessionAccess>& cached) {
  if (!cached) return std::nullopt;
  return ModelAccess{cached->provider == "Ondrel balance" ? cached->provider
                     : provider_by_id(cached->provider)   ? provider_by_id(cached->provider)->name
                                                          : cached->provider,
                     {},
                     cached->via_proxy};
}

}  // namespace

std::optional<std::string> balance_settings_refusal(const SpawnRequest& r, const std::optional<Role>& role,
                                                    const Json& catalog) {
  constexpr std::string_view reason = "the app could not write this session's settings for your Ondrel balance";
  if (r.queen) {
    if (!r.model_source || *r.model_source != "ondrel") return std::nullopt;
    return queen_model_refusal(reason);
  }
  if (!role) return std::nullopt;
  return role_model_refusal(*role, catalog, reason);
}

bool role_model_may_come_from_catalog(const Role& role) { return !role.source && !text::trim(role.model).empty(); }

std::optional<std::string> role_model_refusal(const Role& role, const Json& catalog, std::string_view reason) {
  const bool offered = role_model_may_come_from_catalog(role) && catalog.is_object() &&
                       is_model_offered(catalog, role.model);
  if (role.source != ModelSource::ondrel && !offered) return std::nullopt;
  return role_ondrel_refusal(role.name.empty() ? role.id : role.name, reason, offered);
}

std::expected<std::string, std::string> find_claude_program() {
  if (auto home = text::env_text("HOME")) {
    fs::path local = fs::path(*home) / ".claude" / "local" / "claude";
    struct stat st{};
    if (::stat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(local.c_str(), X_OK) == 0)
      return local.string();
  }
  std::vector<std::string> env;
  if (auto login = login_shell_env())
    for (const auto& [k, v] : *login) env.push_back(k + "=" + v);
  std::string found = process::resolve_program("claude", env);
  if (found != "claude") return found;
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
                     c.claude_session_id + " --settings " + quote_shell_arg(c.settings_path);
  if (!c.mcp_configs.empty()) {
    line += " --mcp-config";
    for (const auto& p : c.mcp_configs) line += " " + quote_shell_arg(p);
  }
  line += c.agent_args;
  if (c.first_message && !c.stream) line += " -- " + quote_shell_arg(*c.first_message);
  return line;
}

std::optional<std::string> first_message_of(const std::optional<std::string>& prompt, bool resume) {
  if (resume || !prompt) return std::nullopt;
  auto t = text::trim(*prompt);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

int who_started(bool queen, bool person) { return queen ? 2 : person ? 0 : 1; }

std::optional<std::string> launch_permission_mode(const SpawnRequest& r, const std::optional<Role>& role) {
  if (r.queen || r.stream) return std::string();
  return session_permission_mode(r.permission, role);
}

std::expected<ClaudeLaunch, Failure> build_claude_launch(AppState& state, AppHandle& app, const SpawnRequest& r,
                                                         const std::string& shell,
                                                         const std::function<bool()>& still_current) {
  Runtime& rt = Runtime::global();
  // The person's login environment, so that later program look-ups use it.
  rt.block_on([] { (void)login_shell_env(); });
  if (!still_current()) return std::unexpected(start_cancelled());

  // The companion's model proxy, started when it is not running.
  const ProxyStatus proxy = rt.block_on([] {
    if (!find_ondrel_cli()) return ProxyStatus{};
    return ensure_proxy();
  });

  std::optional<Role> role;
  if (given(r.role)) role = rt.block_on([&] { return find_role(state.data_dir, *r.role); });

  // Model access: the Ondrel balance through the gateway, or the person's
  // own subscription (with a note when the balance was wanted).
  const bool wants_balance = r.balance && (!role || role->source != ModelSource::own);
  const int starter = who_started(r.queen, r.person);
  // The Orchestrator runs in her own folder, whatever the page names.
  std::string folder = r.queen ? state.queen_dir.string() : r.cwd;
  // An agent that may write is never started in a folder nobody chose: a
  // missing project folder refuses the start, as it does for a shell.
  if (!rt.block_on([&] { return is_folder(folder); })) {
    if (!r.queen) return std::unexpected(folder + " is not a folder on this computer, so the session was not started.");
    folder = home_dir_or_root();
  }
  // The catalog's check of the model: a model it does not offer keeps the
  // session on the person's own subscription.
  CatalogLaunchInput catalog_in;
  catalog_in.balance = wants_balance;
  catalog_in.model = given(r.model) ? *r.model : role ? role->model : std::string();
  catalog_in.model_from_catalog = wants_balance && !catalog_in.model.empty();
  catalog_in.role_wants_catalog = role && role->source != ModelSource::own && !role->model.empty();
  const CatalogLaunchCheck catalog = rt.block_on([&] { return catalog_launch_check(catalog_in); });
  auto decision = rt.block_on([&] {
    return claude_gateway_decision(wants_balance, catalog.model_ok, claude_settings_override_lines(folder),
                                   gateway_key_command(state.data_dir), [](uint64_t) -> std::optional<GatewayEnv> {
                                     auto access = gateway_state_read();
                                     if (!access) return std::nullopt;
                                     return gateway_env(*access, now_us());
                                   });
  });
  EnvPairs provider;
  bool balance_in_use = false;
  if (auto* stopped = std::get_if<GatewayStopped>(&decision)) return std::unexpected(stopped->message);
  if (auto* gateway = std::get_if<UseGateway>(&decision)) {
    record_session_access(r.id, {"claude", "Ondrel balance", {}, false});
    provider = gateway->env;
    balance_in_use = true;
  } else {
    if (auto* own = std::get_if<OwnSubscription>(&decision)) emit_launch_note(app, r.id, own->notice);
    const uint8_t mode = static_cast<uint8_t>(starter == 0 ? AccessMode::Always : AccessMode::HelperOnly);
    provider = rt.block_on([&] { return agent_access(state.data_dir, "claude", r.id, mode, proxy.ready, proxy.port); });
  }
  if (!still_current()) return std::unexpected(start_cancelled());

  // The worker's rights: a folder to bind, a companion hook that enforces
  // them, and a worktree of its own where the role writes in one. A refusal
  // after the worktree was made gives it back.
  MadeWorktree made;
  const std::optional<Role> role_launch = rt.block_on(
      [&] { return apply_role_to_launch(state.data_dir, r.queen, r.role); });
  if (role_launch) {
    if (!rt.block_on([&] { return is_folder(r.cwd); }))
      return std::unexpected(r.cwd +
                             " is not a folder here, so the role's rights have no worktree. The session was "
                             "not started.");
    const bool enforced = rt.block_on([] {
      auto tool = find_ondrel_cli();
      return tool && rights::rights_hook_probe(*tool);
    });
    if (!enforced) return std::unexpected(kNoRightsHook);
    if (!still_current()) return std::unexpected(start_cancelled());
    if (role_launch->profile && rights::binds_spec_docs_or_tests(*role_launch->profile)) {
      const std::string branch = valid_worktree_name_or_none(r.branch).value_or(app_branch_name(r.task, r.id));
      auto worktree = rt.block_on([&] {
        return make_worker_worktree(std::nullopt, r.cwd, branch,
                                    rights::worker_holder_record(std::nullopt, r.id, std::nullopt));
      });
      if (!worktree) return std::unexpected(worktree_start_refusal(worktree.error()));
      if (worktree->warn) log_line("launch", "worktree %s: %s", worktree->path.c_str(), worktree->warn->c_str());
      folder = worktree->path;
      made = MadeWorktree(*worktree, r.id, state.data_dir);
    }
  }

  EnvPairs role_env = rt.block_on([&] { return session_role_env(folder, r.role, r.queen).env; });

  if (!r.claude_session_id) return std::unexpected("missing claude session id");
  if (!is_valid_claude_session_id(*r.claude_session_id)) return std::unexpected("invalid claude session id");

  if (auto trusted = rt.block_on([&] { return accept_claude_project_trust(folder); }); !trusted)
    log_line("folder trust", "%s", trusted.error().sentence.c_str());

  std::optional<rights::PreparedRights> prepared;
  if (role_launch) {
    prepared = TRY(rt.block_on([&] {
      return rights::prepare_role_rights(state.data_dir, r.id, *role_launch, folder, r.task, *r.claude_session_id);
    }));
  }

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
  ClaudeAttachInput in;
  // The Orchestrator's conversations carry her permit hook.
  in.base_settings = r.queen ? state.queen_hooks_path : state.settings_path;
  in.session_id = r.id;
  in.folder = folder;
  in.mode = r.ondrel_mode ? attach_mode_from_text(*r.ondrel_mode).value_or(AttachMode::Unset) : AttachMode::Unset;
  in.access = access_of(cached_agent_access(r.id));
  in.rights = prepared.has_value();
  // A session on the gateway gets its key from the gateway-key mode.
  if (balance_in_use) in.key_helper = gateway_key_command(state.data_dir);
  in.verified = proxy.ready;
  in.port = proxy.port;
  in.permission_mode = launch_permission_mode(r, role);
  in.unknown_tools = unknown_tools;
  auto plan = rt.block_on([&] {
    gather_claude_attach_input(in);
    return plan_claude_attach(in);
  });
  // The settings for the balance could not be written: the session runs on
  // the person's own subscription instead, unless it may run only on a
  // model from Ondrel.
  if (plan.settings_path.empty() && balance_in_use) {
    Json offered = catalog.catalog;
    if (offered.is_null() && role && !role->source && !role->model.empty())
      offered = rt.block_on([] { return read_models_catalog(false); });
    if (auto refused = balance_settings_refusal(r, role, offered)) return std::unexpected(*refused);
    const uint8_t mode = static_cast<uint8_t>(starter == 0 ? AccessMode::Always : AccessMode::HelperOnly);
    auto own = rt.block_on([&] { return agent_access(state.data_dir, "claude", r.id, mode, proxy.ready, proxy.port); });
    in.access = access_of(cached_agent_access(r.id));
    in.key_helper.reset();
    auto again = rt.block_on([&] { return plan_claude_attach(in); });
    if (!again.settings_path.empty()) {
      emit_launch_note(app, r.id, std::string(kBalanceSettingsNote) + "\r\n");
      plan = std::move(again);
      provider = std::move(own);
      balance_in_use = false;
    }
  }
  if (plan.settings_path.empty())
    return std::unexpected("The session's settings could not be written (" + plan.plan.hooks.why +
                           "), so the session was not started.");
  cmd.settings_path = plan.settings_path.string();
  if (plan.mcp_config_path) cmd.mcp_configs.push_back(plan.mcp_config_path->string());

  EnvPairs agent_env = plan.env;
  if (prepared) {
    if (!plan.rights_hook) return std::unexpected(kNoRightsHookInSettings);
    agent_env.emplace_back("ONDREL_RIGHTS_FILE", prepared->file.string());
    const auto& in = prepared->inputs;
    for (auto& kv : rights::session_folder_env(role_launch->profile, in.sandbox, in.review, in.build, {}))
      agent_env.push_back(std::move(kv));
    // Rust builds of a worker that writes its own worktree share the
    // repository's compiler cache.
    const auto& writes = role_launch->profile ? role_launch->profile->write : std::vector<std::string>{};
    if (std::find(writes.begin(), writes.end(), "own_worktree") != writes.end()) {
      auto cache = rt.block_on([&] {
        return rights::shared_compiler_cache_env(load_roles_registry(state.data_dir).share_builds, state.data_dir,
                                                 folder);
      });
      for (auto& kv : cache) agent_env.push_back(std::move(kv));
    }
  }
  merge_env_vars(agent_env, role_env);

  // A worker whose role reaches the application's tools gets its own MCP
  // configuration; without it the session still starts.
  if (role && role->cloud) {
    auto mcp = rt.block_on([&] {
      return rights::write_worker_mcp_config(state.data_dir, state.agent_token, state.hook_port, r.id, r.spawned_by);
    });
    if (mcp) cmd.mcp_configs.push_back(mcp->string());
    else log_line("worker mcp config", "%s", mcp.error().sentence.c_str());
  }

  // The worker's arguments: its role, the team's binding rules and the
  // project's forges for its brief.
  auto rules = rt.block_on([&] { return team_rules_text(folder); });
  AgentArgsRequest args = agent_args_request(r, state.data_dir);
  args.build_host = r.on_mac;
  args.system_prompt = rules;
  args.gateway = claude_agent_flag(plan.plan.mcp.on && plan.mcp_config_path.has_value());
  args.keep_role_model = balance_in_use;
  args.unknown_tools = unknown_tools;
  if (given(r.role)) args.brief = rt.block_on([&] { return role_brief_facts(folder, std::nullopt); });
  args.brief.solo = r.solo;
  cmd.agent_args = agent_args_line(args);
  if (r.queen) {
    auto queen = TRY(
        rt.block_on([&] { return queen_launch_parts(state.queen_mcp_path, r, balance_in_use, unknown_tools); }));
    cmd.mcp_configs.push_back(queen.mcp_config);
    cmd.agent_args = queen.agent_args;
  }
  if (cmd.first_message && rules && !rules->empty()) cmd.first_message = *rules + "\n\n" + *cmd.first_message;

  store_attach_plan(r.id, plan.plan);

  ProviderCarriers carriers = provider_carriers(provider);
  const bool powershell = is_powershell(shell);
  if (r.stream) {
    auto program = TRY(rt.block_on([] { return find_claude_program(); }));
    cmd.program = quote_shell_arg(program);
    cmd.stream = true;
    ClaudeLaunch out;
    out.argv = agent_launch_command(powershell, agent_env, carriers.renames, claude_command_line(cmd), shell);
    out.folder = folder;
    out.own_env = session_identity_env(r.id);
    merge_env_vars(out.own_env, plan.identity_env);
    out.provider_env = carriers.carriers;
    out.first_message = cmd.first_message;
    out.made = std::move(made);
    return out;
  }
  std::string line = claude_command_line(cmd);
  if (powershell) {
    std::string_view rest = line;
    if (rest.starts_with("claude ")) rest.remove_prefix(7);
    auto file = write_cloud_args_file(fs::temp_directory_path(), r.id, rest);
    if (!file)
      return std::unexpected(file.error().reworded("The session's start arguments could not be written (" +
                                                   file.error().sentence + "). The session was not started."));
    line = powershell_agent_launch(file->string());
  }

  ClaudeLaunch out;
  out.argv = login_shell_argv_for(shell, agent_launch_script(powershell, agent_env, carriers.renames, line, shell));
  out.folder = folder;
  out.own_env = session_identity_env(r.id);
  merge_env_vars(out.own_env, plan.identity_env);
  out.provider_env = carriers.carriers;
  out.made = std::move(made);
  return out;
}

}  // namespace ondrel

#include "features/attach/launch_parts.hpp"

#include <utility>

#include "app_api/app_state.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "features/attach/attach_plan.hpp"
#include "features/attach/folder_trust.hpp"
#include "features/attach/hook_settings.hpp"
#include "features/attach/host_settings.hpp"
#include "features/attach/plan_store.hpp"
#include "features/attach/session_identity.hpp"
#include "features/attach/settings_scan.hpp"

namespace ondrel::attach {

namespace {

using launch_plan::LaunchFacts;
using launch_plan::LaunchPlan;

AttachMode mode_of(const LaunchFacts& f) {
  return f.attach_mode ? attach_mode_from_text(*f.attach_mode).value_or(AttachMode::Unset) : AttachMode::Unset;
}

std::expected<void, Failure> identity(const LaunchFacts& f, LaunchPlan& plan) {
  plan.session_env = session_identity_env(f.session_id);
  return {};
}

// The role a session on a host is known by: the registry's id of its role,
// found there (an older alias gives the role's id, a name it lacks gives
// none).
std::optional<std::string> registry_role(const LaunchFacts& f) {
  if (f.orchestrator || !f.role) return std::nullopt;
  return f.role->id;
}

// Here a session is known by its role as the request names it.
std::expected<void, Failure> role_env(const LaunchFacts& f, LaunchPlan& plan) {
  const std::optional<std::string> role = f.orchestrator ? std::nullopt : f.role_name;
  plan.role_env = session_role_env(f.folder, role, f.orchestrator).env;
  return {};
}

// Claude Code then does not stop at its trust question; a folder that
// cannot be marked still starts.
std::expected<void, Failure> folder_trust(const LaunchFacts& f, LaunchPlan&) {
  if (auto trusted = accept_claude_project_trust(f.folder); !trusted)
    log_line("folder trust", "%s", trusted.error().sentence.c_str());
  return {};
}

// The settings file of a Claude Code session on the probed host: the app's
// hook settings led through the host's run folder, the host's project
// folders permitted, its language-server plugins turned off. The
// Orchestrator's conversations start from her own hook settings.
std::expected<std::string, Failure> host_claude_settings(const AppState& state, const launch_plan::HostProbe& probe,
                                                         std::string_view orchestrator_folder,
                                                         std::string_view hook_token, bool queen) {
  const std::filesystem::path& base = queen ? state.queen_hooks_path : state.settings_path;
  const std::string text = TRY(read_hook_settings_text(base, 4 << 20));
  const std::string run_dir = probe.home + "/.local/share/reror-oradod/run";
  auto rewritten = TRY(rewrite_settings_for_remote(
      {text, base.parent_path(), state.hook_port, hook_token, run_dir, orchestrator_folder}));
  auto doc = TRY(json::parse(rewritten));
  disable_plugins(doc, probe.lsp_plugins);
  return json::dump(doc, 2);
}

std::expected<void, Failure> hook_target(const LaunchFacts& f, LaunchPlan& plan) {
  plan.hook_token = TRY(written_hook_token(f.state.settings_path));
  return {};
}

std::expected<void, Failure> host_settings(const LaunchFacts& f, LaunchPlan& plan) {
  if (!f.probe) return std::unexpected(std::string("The host's probe is missing."));
  plan.settings = TRY(host_claude_settings(f.state, *f.probe, f.orchestrator_folder, f.hook_token, f.orchestrator));
  return {};
}

// The attach plan of a Claude Code session on the probed host, from the
// settings of `host_settings`: its settings (hooks through the host's run folder, the companion's hooks and
// governor when the host has the companion tool), the model proxy the host
// verified, and the companion's MCP file there.
std::expected<void, Failure> host_attach(const LaunchFacts& f, LaunchPlan& plan) {
  if (!f.host || !f.probe) return std::unexpected(std::string("The host's probe is missing."));
  const launch_plan::HostProbe& probe = *f.probe;
  auto settings = TRY(json::parse(plan.settings));
  const SettingsScan scan = check_agent_settings_hooks(
      probe.user_settings, probe.project_settings, probe.local_settings, probe.claude_state, probe.mcp_json, probe.cwd);
  std::optional<OndrelCapabilities> told;
  if (probe.capabilities) told = probe_ondrel_cli(*probe.capabilities);
  const CapabilityRecord caps = capability_record_of(told);
  ProxyCheck check;
  check.verified = probe.proxy_port.has_value();
  check.port = probe.proxy_port.value_or(0);
  check.reason = probe.proxy_why;
  check.retry = probe.proxy_retry;
  const std::string role = f.role_name.value_or("");
  TerminalAttachResult made = attach_notes(std::move(settings), probe.ondrel_bin, scan, caps, f.session_id, mode_of(f),
                                           f.orchestrator, *f.host, check, role, f.rights_role.has_value());
  plan.identity_env = made.identity_env;
  plan.proxy_routed = made.routed;
  plan.proxy_note = made.plan.proxy.why;
  plan.attach_env = made.env;
  merge_env_vars(plan.attach_env, session_role_env(std::nullopt, registry_role(f), f.orchestrator).env);
  plan.settings = json::dump(made.settings, 2);
  // The rights document comes first, before the settings that name its hook.
  if (made.mcp_config) {
    plan.files.emplace_back("ondrel-mcp.json", json::dump(*made.mcp_config, 2));
    plan.mcp_files.push_back("ondrel-mcp.json");
  }
  plan.companion_tools = made.plan.mcp.on && made.mcp_config.has_value();
  plan.attach = std::move(made.plan);
  return {};
}

// What a plan here is made from, kept with the launch's plan so that the
// plan made again for the person's own subscription reads this computer
// once.
struct HereInput {
  ClaudeAttachInput in;
};

// The attach plan of a Claude Code session here: the session's settings
// file with the hooks, the MCP configuration and the variables.
std::expected<void, Failure> claude_attach(const LaunchFacts& f, LaunchPlan& plan) {
  auto* kept = std::any_cast<HereInput>(&plan.attach_input);
  HereInput fresh;
  ClaudeAttachInput& in = kept ? kept->in : fresh.in;
  in.base_settings = f.base_settings;
  in.session_id = f.session_id;
  in.folder = f.folder;
  in.mode = mode_of(f);
  in.queen = f.orchestrator;
  in.access.reset();
  if (plan.access) in.access = ModelAccess{plan.access->provider, plan.access->unverified, plan.access->via_proxy};
  in.rights = plan.rights_hook;
  in.key_helper = plan.key_helper;
  in.verified = plan.proxy_ready;
  in.port = plan.proxy_port;
  in.permission_mode = f.permission_mode;
  if (!kept) gather_claude_attach_input(in);
  ClaudeAttachResult made = plan_claude_attach(in);
  if (!kept) plan.attach_input = std::move(fresh);
  plan.settings_path = made.settings_path;
  plan.companion_mcp_config = made.mcp_config_path;
  plan.attach_env = std::move(made.env);
  plan.identity_env = std::move(made.identity_env);
  plan.settings_rights_hook = made.rights_hook;
  plan.companion_tools = made.plan.mcp.on && made.mcp_config_path.has_value();
  plan.attach = std::move(made.plan);
  return {};
}

std::expected<void, Failure> attach_kept(const LaunchFacts& f, LaunchPlan& plan) {
  if (auto* made = std::any_cast<AttachPlan>(&plan.attach)) store_attach_plan(f.session_id, *made);
  return {};
}

}  // namespace

std::expected<void, Failure> register_launch_parts(launch_plan::Contributors& c) {
  TRY(c.add(launch_plan::Step::hook_target, "attach", hook_target));
  TRY(c.add(launch_plan::Step::identity, "attach", identity));
  TRY(c.add(launch_plan::Step::host_settings, "attach", host_settings));
  TRY(c.add(launch_plan::Step::host_attach, "attach", host_attach));
  TRY(c.add(launch_plan::Step::role_env, "attach", role_env));
  TRY(c.add(launch_plan::Step::folder_trust, "attach", folder_trust));
  TRY(c.add(launch_plan::Step::claude_attach, "attach", claude_attach));
  TRY(c.add(launch_plan::Step::attach_kept, "attach", attach_kept));
  return {};
}

}  // namespace ondrel::attach

#include "features/rights/launch_parts.hpp"

#include <algorithm>
#include <chrono>

#include "app_api/app_state.hpp"
#include "base/json_read.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "features/attach/companion_locate.hpp"
#include "features/attach/session_identity.hpp"
#include "features/remote/host_session.hpp"
#include "features/remote/runner.hpp"
#include "features/remote/shell_text.hpp"
#include "features/rights/build_folders.hpp"
#include "features/rights/compiler_cache.hpp"
#include "features/rights/document.hpp"
#include "features/rights/hook_probe.hpp"
#include "features/rights/host_probe.hpp"
#include "features/rights/prepare.hpp"
#include "features/rights/worker_mcp.hpp"
#include "features/rights/worker_worktree.hpp"
#include "features/rights/worktree_grant.hpp"
#include "features/roles/roles.hpp"
#include "records/record_helpers.hpp"

namespace ondrel::rights {

namespace {

using namespace std::chrono_literals;
using launch_plan::LaunchFacts;
using launch_plan::LaunchPlan;
using process::shell_quote;

std::string no_rights_hook_on(std::string_view host) {
  return "Role rights are on, but the Ondrel on " + std::string(host) +
         " has no ondrel hook rights, so this role's rights cannot be enforced. The session was not started. Install "
         "a Ondrel with session rights, or turn off \u201cEnforce role rights\u201d in Settings \u203a Roles.";
}

// The worker's rights on the host: its companion tool's hook must deny the
// probe's write there; the document names the session's folders there and
// travels as a session file; the line's prefix makes its private folders,
// readies the shared build folder and names the document.
std::expected<void, Failure> host_rights(const LaunchFacts& f, LaunchPlan& plan) {
  if (!f.host || !f.rights_role) return {};
  const std::string& host = *f.host;
  const Role& role = *f.rights_role;
  if (!f.ondrel_bin) return std::unexpected(no_rights_hook_on(host));
  auto ran = TRY(sentence_only(run_host_bash(host, rights_probe_script(f.folder, *f.ondrel_bin, f.task), 15s)));
  // Only the output tells: a run that ended early has not shown the hook.
  const std::string base = host_session_dir(f.host_home);
  const RightsProbe found = parse_rights_probe(ran.out, f.folder, f.task, base, f.session_id,
                                               f.claude_session_id.value_or(""));
  if (!found.hook_denies) return std::unexpected(no_rights_hook_on(host));
  RightsInputs in = found.inputs;
  const EnvList marked = session_folder_env(role.profile, in.sandbox, in.review, found.build_folder, {});
  const bool builds = found.build_folder && env_has_ws_build(marked);
  if (builds) in.build = found.build_folder;
  auto doc = build_session_rights(role, in);
  if (!doc) return std::unexpected(std::string("This role has no rights profile."));
  const std::string file = base + "/rights-" + f.session_id + ".json";
  if (auto inside = rights_file_in_session_folder(*doc, file)) return std::unexpected(*inside);
  std::string prefix = "mkdir -p -m 700 " + shell_quote(in.sandbox) + " " + shell_quote(in.review) + "; ";
  if (builds)
    if (auto line = shared_build_setup(*found.build_folder, in.root, found.cache_folder,
                                       load_roles_registry(f.state.data_dir).share_builds))
      prefix += *line;
  prefix += "ONDREL_RIGHTS_FILE=" + shell_quote(file) + " " +
            plain_env_prefix(session_folder_env(role.profile, in.sandbox, in.review, std::nullopt, {}));
  plan.prefix += prefix;
  plan.files.emplace_back("rights-" + f.session_id + ".json", json::dump(*doc, 2));
  return {};
}

// The companion tool here must enforce the role's rights.
std::expected<void, Failure> rights_check(const LaunchFacts& f, LaunchPlan&) {
  if (f.host || !f.rights_role) return {};
  auto tool = find_ondrel_cli();
  if (!tool || !rights_hook_probe(*tool)) return std::unexpected(no_rights_hook_on("this computer"));
  return {};
}

// The worker's rights here: the document written for its folder, and the
// variables that name it and the session's folders.
std::expected<void, Failure> rights_here(const LaunchFacts& f, LaunchPlan& plan) {
  if (f.host || !f.rights_role) return {};
  const Role& role = *f.rights_role;
  auto prepared = TRY(
      prepare_role_rights(f.state.data_dir, f.session_id, role, f.folder, f.task, f.claude_session_id.value_or("")));
  plan.rights_hook = true;
  plan.env.emplace_back("ONDREL_RIGHTS_FILE", prepared.file.string());
  const auto& in = prepared.inputs;
  for (auto& kv : session_folder_env(role.profile, in.sandbox, in.review, in.build, {}))
    plan.env.push_back(std::move(kv));
  return {};
}

// Rust builds of a worker that writes its own worktree share the
// repository's compiler cache; they go with the build folder the session's
// variables name, and without one the compiler is left as it is.
std::expected<void, Failure> compiler_cache(const LaunchFacts& f, LaunchPlan& plan) {
  if (f.host || !f.rights_role || !f.rights_role->profile) return {};
  const auto& writes = f.rights_role->profile->write;
  if (std::find(writes.begin(), writes.end(), "own_worktree") == writes.end()) return {};
  if (!env_has_ws_build(plan.env)) return {};
  for (auto& kv :
       shared_compiler_cache_env(load_roles_registry(f.state.data_dir).share_builds, f.state.data_dir, f.folder))
    plan.env.push_back(std::move(kv));
  return {};
}

// A worker whose role writes where only a worktree of its own may gets
// one, with the session as its holder. It stays, with its branch, when a
// later step refuses: the next start of the session takes it again.
std::expected<void, Failure> worktree(const LaunchFacts& f, LaunchPlan& plan) {
  if (!f.rights_role || !f.rights_role->profile || !binds_spec_docs_or_tests(*f.rights_role->profile)) return {};
  const std::string branch = valid_worktree_name_or_none(f.branch).value_or(app_branch_name(f.task, f.session_id));
  auto grant = make_worker_worktree(f.host, f.folder, branch, worker_holder_record(f.host, f.session_id, std::nullopt));
  if (!grant) return std::unexpected(worktree_start_refusal(grant.error()));
  plan.worktree = grant->path;
  return {};
}

// A worker whose role reaches the application's tools gets its own MCP
// configuration; without it the session still starts.
std::expected<void, Failure> worker_tools(const LaunchFacts& f, LaunchPlan& plan) {
  if (f.orchestrator || !f.role || !f.role->cloud) return {};
  auto mcp = write_worker_mcp_config(f.state.data_dir, f.state.agent_token, f.state.hook_port, f.session_id,
                                     f.spawned_by);
  if (mcp) plan.mcp_configs.push_back(*mcp);
  else log_line("worker mcp config", "%s", mcp.error().sentence.c_str());
  return {};
}

}  // namespace

std::expected<void, Failure> register_launch_parts(launch_plan::Contributors& c) {
  TRY(c.add(launch_plan::Step::rights_check, "rights", rights_check));
  TRY(c.add(launch_plan::Step::worktree, "rights", worktree));
  TRY(c.add(launch_plan::Step::host_rights, "rights", host_rights));
  TRY(c.add(launch_plan::Step::rights_here, "rights", rights_here));
  TRY(c.add(launch_plan::Step::compiler_cache, "rights", compiler_cache));
  TRY(c.add(launch_plan::Step::worker_tools, "rights", worker_tools));
  return {};
}

}  // namespace ondrel::rights

// What the features that add to a session's launch add to it, and where in
// the start each addition is made. The launch names the steps, never the
// features: each contributing feature registers one function for its step in
// the application's registry (app/ builds and fills it at set-up and hands
// it to the launch through AppState::launch_parts), and the launch runs
// every step at its fixed place in the start, in the order the steps are
// declared below. A step with no contributor refuses the start rather than
// start a session without its part (a worker without its rights, say).
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "records/role_records.hpp"

namespace ondrel {

struct AppState;

namespace launch_plan {

// The steps, in the order a start reaches them.
enum class Step : uint8_t {
  // On a host, first: the hook token as the app's hook settings carry it,
  // which the host's socket forwards with (a start refuses without one).
  hook_target,
  // Every start: the session's identity variables (for Claude Code here
  // read as its command is put together).
  identity,
  // On a host, for a worker whose role's model may come from the model
  // catalog: the catalog, which the launch refuses such a model by (the
  // gateway does not reach a host).
  model_catalog,
  // Here, first: the person's login environment probed once, so that later
  // program look-ups use it, and the companion's capability record
  // refreshed when stale.
  login_env,
  // Here: the companion's model proxy, started when it is not running.
  model_proxy,
  // Here, for Claude Code: its model access, the Ondrel balance through the
  // gateway or the person's own subscription (with a note for the person
  // when the balance was wanted).
  model_access,
  // Here, for a worker whose role's rights are enforced: the refusal when
  // nothing on this computer can enforce them (before any worktree is made).
  rights_check,
  // A worker whose role writes where only a worktree of its own may: that
  // worktree, granted with the session as its holder (on a host before
  // anything is asked of its folder).
  worktree,
  // On a host, for Claude Code: its settings file, the app's hook settings
  // led through the host's run folder (read before anything else of the
  // attach plan is asked of the host).
  host_settings,
  // On a host, for a worker whose role's rights are enforced: the rights
  // document as a session file and the command's prefix that makes its
  // folders and names the document.
  host_rights,
  // On a host, for Claude Code: its attach plan from what the probe found
  // there (the settings file, the companion's MCP file, the variables).
  host_attach,
  // Here, once its folder is known: the session's role and project
  // variables (an unmarked project folder gets its marker).
  role_env,
  // Here: the project folder marked trusted for Claude Code (a failure is
  // only logged).
  folder_trust,
  // Here, for the same worker: its rights document written, the variables
  // that name it and its folders, and the rights hook its settings carry.
  rights_here,
  // Here, for Claude Code: its attach plan (the settings file with the
  // hooks, the companion's MCP configuration, the variables). Run again
  // after `own_access`, whose plan then replaces the one made before.
  claude_attach,
  // Here, when the settings for the Ondrel balance could not be written:
  // the refusal when the model must come from Ondrel, else the person's own
  // subscription, which the launch then takes.
  own_access,
  // Here, once the settings carry the rights hook, for a worker that writes
  // its own worktree: the shared compiler cache's variables.
  compiler_cache,
  // A worker whose role reaches the application's tools: its MCP
  // configuration (a file here; on a host the launch leads it through the
  // bridge).
  worker_tools,
  // The team's binding rules for the folder (a start here).
  team_rules,
  // The attach plan kept for the session, once nothing refuses its start
  // any more (on a host, as soon as its proxy is accepted).
  attach_kept,
  // On a host, once the session's files are written there: the files of
  // sessions that are gone are swept, off the start's path.
  host_sweep,
};
inline constexpr std::array kSteps{Step::hook_target,    Step::identity,     Step::model_catalog, Step::login_env,
                                   Step::model_proxy,    Step::model_access, Step::rights_check,  Step::worktree,
                                   Step::host_settings,  Step::host_rights,  Step::host_attach,   Step::role_env,
                                   Step::folder_trust,   Step::rights_here,  Step::claude_attach, Step::own_access,
                                   Step::compiler_cache, Step::worker_tools, Step::team_rules,    Step::attach_kept,
                                   Step::host_sweep};

// The step's name, as a refusal names it.
std::string_view step_name(Step s);

// What the launch's probe found on a host, before anything of the session
// is written there.
struct HostProbe {
  std::string home, cwd;
  std::optional<std::string> ondrel_bin, capabilities;
  std::optional<uint16_t> proxy_port;
  std::string proxy_why;
  bool proxy_retry = false;
  std::vector<std::string> lsp_plugins;
  std::optional<Json> user_settings, project_settings, local_settings;
  std::optional<std::string> mcp_json, claude_state;
};

// What a contributor reads of the start.
struct LaunchFacts {
  AppState& state;
  std::string session_id;
  std::optional<std::string> claude_session_id;
  // The host it starts on; none for this computer.
  std::optional<std::string> host;
  // The folder it runs in (on a host, as the host's probe found it), the
  // host's home and its ondrel program.
  std::string folder;
  std::string host_home;
  std::optional<std::string> ondrel_bin;
  std::optional<uint64_t> task;
  std::optional<std::string> spawned_by;
  // The branch the request names for its worktree.
  std::optional<std::string> branch;
  // The session's role, and the role whose rights are enforced (none when
  // rights are off or the role has none).
  std::optional<Role> role, rights_role;
  // The role as the request names it.
  std::optional<std::string> role_name;
  bool orchestrator = false;
  // How it reaches the companion tool, as the request names it.
  std::optional<std::string> attach_mode;
  // On a host: what the probe found there, and the Orchestrator's folder
  // name there.
  const HostProbe* probe = nullptr;
  std::string orchestrator_folder;
  // On a host: the hook token as the app's hook settings carry it.
  std::string hook_token;
  // Here: the hook settings its own settings file starts from, the
  // permission mode its attach plan is made with and the tools its Claude
  // Code does not know.
  std::filesystem::path base_settings;
  std::optional<std::string> permission_mode;
  std::set<std::string> unknown_tools;
  // Here: the Ondrel balance is wanted, the model asked for (the request's,
  // else the role's), and who started it: 0 the person, 1 someone for them,
  // 2 the Orchestrator.
  bool balance = false;
  std::string model;
  int starter = 1;
};

// The model access an attach plan is made with: the provider's name, what
// of its set-up could not be verified (settings that Claude applies over
// the session's key or endpoint) and whether its key goes through the proxy.
struct AccessChoice {
  std::string provider;
  std::vector<std::string> unverified;
  bool via_proxy = false;
};

// What the contributors add.
struct LaunchPlan {
  // Shell text put before the command (a host's line).
  std::string prefix;
  // Whether the model proxy here answers, and its port.
  bool proxy_ready = false;
  uint16_t proxy_port = 0;
  // Model access: the provider's variables, whether the session runs on the
  // Ondrel balance, the gateway key's helper command, the access the attach
  // plan is made with, the model catalog as read (null: not read) and the
  // notes the person is shown. `own_env`: the person's own subscription's
  // variables, in place of the balance's when its settings cannot be
  // written.
  std::vector<std::pair<std::string, std::string>> provider_env, own_env;
  bool balance_in_use = false;
  std::optional<std::string> key_helper;
  std::optional<AccessChoice> access;
  Json catalog;
  std::vector<std::string> notes;
  // Variables of the command's environment (a start here).
  std::vector<std::pair<std::string, std::string>> env;
  // The session's identity variables, and its role and project ones.
  std::vector<std::pair<std::string, std::string>> session_env, role_env;
  // The session's settings must carry the rights hook.
  bool rights_hook = false;
  // On a host: the hook token as the app's hook settings carry it.
  std::string hook_token;
  // Files of the host session folder: name, content.
  std::vector<std::pair<std::string, std::string>> files;
  // MCP configuration files on this computer.
  std::vector<std::filesystem::path> mcp_configs;
  // Rules the agent is given as its system prompt and before its first
  // message.
  std::optional<std::string> system_prompt;
  // The worker's own worktree; it stays when a later step refuses.
  std::optional<std::string> worktree;
  // The attach plan: the settings file (here its path, empty when it could
  // not be written; on a host its content), the companion's MCP
  // configuration (here its path; on a host a file of `files`, named in
  // `mcp_files`), the variables the agent's command gets and the session's
  // own ones, whether the settings carry the rights hook, whether the
  // companion's tools are handed over, and whether its models go through a
  // verified proxy (else why not). `attach` and `attach_input` are the plan
  // itself and what it was made from, which only their contributor reads.
  std::filesystem::path settings_path;
  std::string settings;
  std::optional<std::filesystem::path> companion_mcp_config;
  std::vector<std::string> mcp_files;
  std::vector<std::pair<std::string, std::string>> attach_env, identity_env;
  bool settings_rights_hook = false;
  bool companion_tools = false;
  bool proxy_routed = false;
  std::string proxy_note;
  std::any attach, attach_input;
};

using Contribute = std::expected<void, Failure> (*)(const LaunchFacts&, LaunchPlan&);

// The contributors, one per step.
class Contributors {
 public:
  // Refuses a second contributor for a step.
  std::expected<void, Failure> add(Step step, std::string_view name, Contribute add);
  // Runs the step's contributor; a step nobody registered refuses.
  std::expected<void, Failure> run(Step step, const LaunchFacts& facts, LaunchPlan& plan) const;
  // The name of the step's contributor; empty when none registered.
  std::string_view name_of(Step step) const;

 private:
  struct Entry {
    std::string_view name;
    Contribute add = nullptr;
  };
  std::array<Entry, kSteps.size()> entries_{};
};

// The registry the state holds: filled once at set-up, before any session
// starts, and only read after that. A state without one refuses the start.
std::expected<std::reference_wrapper<const Contributors>, Failure> contributors_of(const AppState& state);

}  // namespace launch_plan
}  // namespace ondrel

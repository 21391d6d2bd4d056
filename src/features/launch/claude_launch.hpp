// Claude Code in a terminal on this computer: the session's model access,
// its attach plan (settings file with the hooks, MCP configuration), the
// agent arguments and the command line, run through the person's login
// shell by a launch script that keeps provider keys off every command line.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/env_pairs.hpp"
#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/launch/session_start.hpp"
#include "features/launch_plan/launch_plan.hpp"
#include "records/role_records.hpp"

namespace ondrel {

class AppHandle;
struct AppState;

// What the command line is made of.
struct ClaudeCommand {
  std::string program = "claude";
  bool resume = false;
  std::string claude_session_id;
  std::string settings_path;
  std::vector<std::string> mcp_configs;
  std::string agent_args;  // each argument begins with its own space
  std::optional<std::string> first_message;
  bool stream = false;   // the stream flags, and no message on the line
  bool windows = false;  // words quoted by Windows' rules (PowerShell), else POSIX's
};

// "<program> <--resume|--session-id> <id> --settings <path>[ --mcp-config
// <paths>]<agent arguments>[ -- <first message>]", every path and the
// message single-quoted.
std::string claude_command_line(const ClaudeCommand& c);

// The trimmed prompt when it is not empty and the session is not resumed.
std::optional<std::string> first_message_of(const std::optional<std::string>& prompt, bool resume);

// 2 for the Orchestrator, 0 when a person started the session, else 1.
int who_started(bool queen, bool person);

// The permission mode the attach plan is made with: the empty text for the
// Orchestrator and in stream mode (so the plan never takes the settings'
// default mode), else the one the request or the role names, or none.
std::optional<std::string> launch_permission_mode(const ClaudeStart& s, const std::optional<Role>& role);
std::optional<std::string> launch_permission_mode(const OrchestratorStart& her);

// The start of a Claude Code session as the terminal takes it.
struct ClaudeLaunch {
  std::vector<std::string> argv;
  std::string folder;
  EnvPairs own_env;       // the session's own variables (identity, attach plan)
  EnvPairs provider_env;  // the carriers of the provider's values
  // In stream mode the first message goes to the stream start, not the line.
  std::optional<std::string> first_message;
};

// Claude Code's program: ~/.claude/local/claude when it is an executable
// file, else "claude" found on the search path (find_program_on_path).
std::optional<std::string> claude_program_path();
// The program for a stream session, or the refusal when there is none.
std::expected<std::string, std::string> find_claude_program();

// Why a session whose settings for the Ondrel balance could not be written
// does not start on the person's own subscription instead: a role whose
// model must come from Ondrel (always, or because `catalog` offers its
// model), or the Orchestrator on a model from Ondrel; none otherwise.
std::optional<std::string> balance_settings_refusal(const std::optional<Role>& role, const Json& catalog);
std::optional<std::string> balance_settings_refusal(const OrchestratorStart& her);

// Why the Orchestrator on a model from Ondrel does not start when model
// access gave her the person's own subscription: her refusal, with the
// reason of the note that came with it (`notes`); none on another model.
std::optional<std::string> own_subscription_refusal(const OrchestratorStart& her,
                                                    const std::vector<std::string>& notes);
// The same for a worker whose role's model comes from Ondrel: the role's
// refusal, with the note's reason when one came.
std::optional<std::string> own_subscription_refusal(const std::optional<Role>& role, const Json& catalog,
                                                    const std::vector<std::string>& notes);

// Why a session in the role cannot run for `reason` (none given when
// empty) when its model comes from Ondrel: always for a role set to Ondrel's models, and for a role
// whose source follows its model when `catalog` offers that model; none
// otherwise (a role on the person's own subscription). The role is named
// by its name, as the person reads it in Settings.
std::optional<std::string> role_model_refusal(const Role& role, const Json& catalog, std::string_view reason);

// Whether the role's source follows its model (no source set, a model
// named), so the model catalog decides.
bool role_model_may_come_from_catalog(const Role& role);

// The file in the data folder that keeps which tools each installed Claude
// Code knows (none without a data folder).
std::filesystem::path claude_tools_store(const std::filesystem::path& data_dir);

// Learns, on a thread of its own, which of the application's deny-rule
// tools the installed Claude Code knows, unless the store already holds it
// for this program file: the first session's start then finds it.
void learn_claude_tools_at_start(const std::filesystem::path& data_dir);

// Every step from the login environment to the argument list, for a
// worker's (or the person's) start and for the Orchestrator's; a refusal is
// one sentence. `still_current` is asked between the steps that take long.
std::expected<ClaudeLaunch, Failure> build_claude_launch(AppState& state, AppHandle& app, const ClaudeStart& s,
                                                         const std::string& shell,
                                                         const std::function<bool()>& still_current);
std::expected<ClaudeLaunch, Failure> build_claude_launch(AppState& state, AppHandle& app, const OrchestratorStart& s,
                                                         const std::string& shell,
                                                         const std::function<bool()>& still_current);

}  // namespace ondrel

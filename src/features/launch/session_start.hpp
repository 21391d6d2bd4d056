// The kinds of start a session request is read into (a shell, an agent's
// sign-in, the companion tool's connect, Claude Code here, the Orchestrator
// here, a start on an SSH host), each with what its handler needs, and the
// small readings of them that the launches share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "features/launch/agent_args.hpp"

namespace ondrel {

// What every start in a terminal here has: its id, folder, size, the
// shell it runs in, the role it learns, and whether it is the
// Orchestrator's.
struct ShellHere {
  std::string id;
  std::string cwd;
  std::optional<std::string> shell;
  // The role a shell learns (none for the Orchestrator's).
  std::optional<std::string> role;
  // A kind other than "shell" (an agent program's terminal) learns its role
  // and project; a plain shell does not.
  bool role_env = false;
  bool orchestrator = false;
  uint16_t cols = 0, rows = 0;
};

// A login shell here, plain or running one of the companion tool's fixes.
struct ShellStart {
  ShellHere here;
  std::optional<std::string> fix;
};

// An agent program's own sign-in, run in a shell here.
struct SignInStart {
  ShellHere here;
  std::string agent;
};

// The companion tool in a shell here: connecting this computer to the team
// (linked to the Orchestrator's team first when one is named), or opening
// the consent page of a share that waits. `connect` unset refuses it.
struct ConnectStart {
  ShellHere here;
  bool connect = false;
  std::optional<std::string> share_consent, team;
};

// Claude Code's keys of a start here, the Orchestrator's and a worker's
// alike: its conversation, its first message, its model access and how the
// companion tool attaches to it.
struct ClaudeRequest {
  std::string id;
  std::string cwd;
  std::optional<std::string> claude_session_id, prompt, model, ondrel_mode, shell;
  bool resume = false, balance = false, stream = false;
  uint16_t cols = 0, rows = 0;
};

// What a worker's start, or one the person began, adds: its role and what
// shapes its arguments, rights and worktree.
struct WorkerPart {
  std::optional<std::string> role, effort, permission, spawned_by, branch, on_mac;
  std::optional<uint64_t> task;
  bool person = false, solo = false;
};

// Claude Code here for a person or a worker, in a terminal or its stream
// mode.
struct ClaudeStart {
  ClaudeRequest claude;
  WorkerPart worker;
  // A team's vault was named: it runs in the Orchestrator's folder.
  bool her_folder = false;
};

// The Orchestrator's Claude Code here, in her own folder on her own hook
// settings: whether she asks before agents' tools run, and where her model
// comes from. Once her terminal runs she registers with this computer's
// companion tool.
struct OrchestratorStart {
  ClaudeRequest claude;
  bool ask = false;
  std::optional<std::string> model_source;
};

// What a session on an SSH host runs: a login shell (attached again to the
// one still running there), an agent program's sign-in, an agent program
// in its terminal, Claude Code for a worker or the person, or the
// Orchestrator's Claude Code.
struct HostShell {};
struct HostSignIn {
  std::string agent;
};
struct HostAgent {
  std::string program;
};
struct HostClaude {};
struct HostOrchestrator {
  bool ask = false;
};
using HostProgram = std::variant<HostShell, HostSignIn, HostAgent, HostClaude, HostOrchestrator>;

// Any session on an SSH host (the host's alias, checked): it runs in the
// host's private tmux server and this computer's terminal attaches to it.
struct HostStart {
  std::string host;
  // Its id, folder, size, whether it continues, its first message, and
  // Claude Code's keys.
  ClaudeRequest session;
  // The role it learns and a worker's keys (none for the Orchestrator).
  WorkerPart worker;
  // Attached again in a fresh terminal: the host's screen is drawn again.
  bool replay = false;
  HostProgram program;
  // The Orchestrator's session, whatever it runs there, and whether her
  // model comes from Ondrel, whose gateway does not reach a host.
  bool queen = false;
  bool queen_on_ondrel_model = false;
};

using SessionStart = std::variant<ShellStart, SignInStart, ConnectStart, ClaudeStart, OrchestratorStart, HostStart>;

// 1 to 64 characters, each a hex digit (either case) or "-".
bool is_valid_claude_session_id(std::string_view id);

// The agent arguments the start itself names (role, model, effort,
// permission, the session that asked for it, task, working alone), with the
// roles registry read from `data_dir`; the launch adds what it finds out.
AgentArgsRequest agent_args_request(const ClaudeRequest& c, const WorkerPart& w, const std::filesystem::path& data_dir);

}  // namespace ondrel

// The words a Claude Code session is started with (model, effort,
// permission mode, a worker's tool lists and brief, the texts appended to
// its system prompt), and the start lines of the other agent programs that
// run in a terminal on a host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/agents/agent_brief.hpp"
#include "features/roles/brief.hpp"
#include "records/role_records.hpp"

namespace ondrel {

// "--model <model>" for a usable model name, "--effort <effort>" for a
// known effort.
std::vector<std::string> claude_launch_args(const std::optional<std::string>& model,
                                            const std::optional<std::string>& effort);
// "--permission-mode" and the mode for "auto" or "default" only.
std::vector<std::string> permission_mode_args(const std::optional<std::string>& permission);
// The requested mode when it is "auto" or "default", else the role's when
// it is one a role may set, else none.
std::optional<std::string> session_permission_mode(const std::optional<std::string>& permission,
                                                   const std::optional<Role>& role);
// A worker's list: model, effort, permission mode, allowed and denied tools
// and, always last, "--append-system-prompt" with `brief`.
std::vector<std::string> worker_cli_args(const Role& role, const std::optional<std::string>& model,
                                         const std::optional<std::string>& effort,
                                         const std::optional<std::string>& permission, const std::string& brief,
                                         const std::set<std::string>& unknown_tools = {});

// Adds `text` to the value of the first "--append-system-prompt" that has
// one (after a blank line), else appends the pair.
void append_system_prompt_args(std::vector<std::string>& args, const std::optional<std::string>& text);
void append_gateway_prompt_args(std::vector<std::string>& args);

// Each argument quoted (for Windows with `windows`, else single-quoted),
// each preceded by one space.
std::string joined_args(const std::vector<std::string>& args, bool windows = false);

// The note for a session that runs here while heavy builds belong on
// `build_host` (blank: the default build computer).
std::string host_pool_note(std::string_view build_host);

struct AgentArgsRequest {
  std::filesystem::path data_dir;  // the roles registry's folder
  std::optional<std::string> role, model, effort, permission, spawned_by, build_host, system_prompt;
  bool gateway = false;
  bool keep_role_model = false;
  bool windows = false;  // words quoted for PowerShell, else for POSIX
  BriefFacts brief;
  std::optional<uint64_t> task;
  // The tools this Claude Code does not know: the role's deny rules that
  // name one are left out.
  std::set<std::string> unknown_tools;
};

// The agent arguments of a Claude Code session that is not the Orchestrator, as
// one string to follow the program name. A role the registry does not know
// falls back to the plain model, effort and permission words.
std::string agent_args_line(const AgentArgsRequest& r);

// The start and resume lines of a terminal agent on a host ("codex",
// "cursor", "aider"), each ending in "; exec bash -l"; none for another id.
std::optional<std::pair<std::string, std::string>> agent_resume_command(std::string_view tui,
                                                                        const std::optional<std::string>& prompt,
                                                                        bool resume);

}  // namespace ondrel

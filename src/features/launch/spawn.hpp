// `spawn_session`: the one command that starts a session in a terminal. This
// build starts shells on this computer: a plain login shell, or a shell that
// runs one companion-tool or sign-in command.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/attach/session_identity.hpp"
#include "features/launch/agent_args.hpp"

namespace ondrel {

class AppHandle;
struct AppState;
class Dispatcher;

// 1 to 64 characters, each a hex digit (either case) or "-".
bool is_valid_claude_session_id(std::string_view id);

// The quoted sign-in words of a catalogue agent, or none.
std::optional<std::string> agent_login_command(std::string_view agent_id);

// The shell with "-l", "-i", "-c" and the line.
std::vector<std::string> shell_command_argv(const std::string& shell, const std::string& line);

// The request as the interface sends it (camelCase keys).
struct SpawnRequest {
  std::string id;
  std::string kind;
  std::string cwd;
  std::optional<std::string> claude_session_id;
  bool resume = false;
  std::optional<std::string> prompt;
  bool queen = false, queen_ask = false, cloud_connect = false;
  std::optional<std::string> queen_vault, share_consent, role, model, model_source, effort, permission, spawned_by,
      ondrel_mode, login, instance_action;
  bool person = false, solo = false, balance = false;
  std::optional<std::string> host;
  std::optional<uint64_t> task;
  std::optional<std::string> branch, on_mac, shell;
  bool replay = false;
  std::optional<std::string> tui;
  bool stream = false;
  uint16_t cols = 0, rows = 0;
};

// The agent arguments the request itself names (role, model, effort,
// permission, the session that asked for it, task, working alone), with the
// roles registry read from `data_dir`; the launch adds what it finds out.
AgentArgsRequest agent_args_request(const SpawnRequest& r, const std::filesystem::path& data_dir);

// The command a shell session runs, chosen by the request's flags (none: a
// plain login shell), or the refusal.
std::expected<std::optional<std::string>, std::string> shell_session_command(
    const SpawnRequest& r, const std::optional<std::filesystem::path>& data_dir, bool powershell = false);

// TERM, COLORTERM, TERM_PROGRAM, ONDREL_WS_SESSION, the session's own
// variables, then LANG when the application has none.
EnvPairs session_terminal_env(std::string_view id, const EnvPairs& own);

// Starts the session the request describes; the answer the page gets.
std::expected<Json, Failure> spawn_session(AppState& state, AppHandle& app, const SpawnRequest& r);

}  // namespace ondrel

// `spawn_session`: the one command that starts a session. The page sends one
// flat request; it is read at once into the kind of start it is (a shell,
// an agent's sign-in, the companion tool's connect, Claude Code here, the
// Orchestrator here, a start on an SSH host), and each kind has its own
// handler.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env_pairs.hpp"
#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/launch/session_start.hpp"

namespace ondrel {

class AppHandle;
struct AppState;
class Dispatcher;

// The shell with "-l", "-i", "-c" and the line.
std::vector<std::string> shell_command_argv(const std::string& shell, const std::string& line);

// The request as the interface sends it (camelCase keys), read key by key
// by the dispatcher; `start_of` tells which kind of start it is.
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

// The kind of start the request is, or its refusal (a host name that is no
// host, an agent program that runs in a terminal only on a host).
std::expected<SessionStart, Failure> start_of(const SpawnRequest& r);

// The command a shell here runs for its kind of start (none: a plain login
// shell, and for a start that is no shell here), or the refusal.
std::expected<std::optional<std::string>, std::string> shell_session_command(
    const SessionStart& start, const std::optional<std::filesystem::path>& data_dir, bool powershell = false);

// TERM, COLORTERM, TERM_PROGRAM, ONDREL_WS_SESSION, the session's own
// variables, then LANG when the application has none.
EnvPairs session_terminal_env(std::string_view id, const EnvPairs& own);

// Starts the session with its kind's handler; the answer the page gets.
std::expected<Json, Failure> spawn_session(AppState& state, AppHandle& app, const SessionStart& start);

}  // namespace ondrel

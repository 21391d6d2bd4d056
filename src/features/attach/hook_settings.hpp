// The hook settings files that Claude Code sessions get with --settings:
// "claude-hooks.json" for ordinary sessions and "queen-hooks.json" for the
// Orchestrator. Each installs one hook command per hook event that posts the hook's
// input to the receiver, turns off Claude Code's language-server plugins and
// fixes the permission defaults. Both are generated whole at every write.
//
// The hook token never appears on a command line, where any local user
// could read it in the process list: each command hands curl a private
// configuration file (-K) beside the settings file that holds the URL.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "base/json_read.hpp"

namespace ondrel {

struct AppState;

enum class HookRoute { post, permit, overlap };

// The curl configuration file of a route, in the settings file's folder.
std::filesystem::path hook_curl_config_path(const std::filesystem::path& folder, HookRoute route);

// The shell line of a route's hook command, reading its URL from `config`.
std::string hook_command_line(HookRoute route, const std::filesystem::path& config);

// The "enabledPlugins" object: the four official language-server plugins,
// then every other language-server plugin that Claude's configuration
// folder enables or has installed, each false.
Json disabled_lsp_plugins(const std::filesystem::path& claude_dir);

// The settings document for a file in `folder`.
Json hook_settings_document(const std::filesystem::path& folder, bool for_queen,
                            const std::filesystem::path& claude_dir);

// Writes the route configuration files (0600) and then the settings file
// (as the file-creation mask allows), each through a temporary name of its
// own and a rename. The file names stay from run to run: a session kept
// across a restart reads this run's port and token from them.
std::expected<void, Failure> install_hook_settings(const std::filesystem::path& path, uint16_t port,
                                                   std::string_view hook_token, bool for_queen);

// The whole text of one of the app's hook settings files (at most `limit`
// bytes); a failed read gives the system's words without the path, and a
// missing file "No such file or directory".
std::expected<std::string, Failure> read_hook_settings_text(const std::filesystem::path& path, size_t limit);

// The hook token as the hook settings beside `settings` carry it: the hex
// digits after "/hook/" in the hook post's curl configuration. Fails with
// the read error, or when that configuration has no hook URL or no token.
std::expected<std::string, std::string> written_hook_token(const std::filesystem::path& settings);

// Both files from the application state, after asking for the login-shell
// environment so that Claude's configuration folder is the person's own.
std::expected<void, Failure> write_session_settings(const AppState& state);

}  // namespace ondrel

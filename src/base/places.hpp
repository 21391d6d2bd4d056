// The place a command works on (this computer or a named host) and the
// person's own folders.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel {

// The host argument of a command: none for this computer (absent, empty
// after trimming, or "local"), else the trimmed name; "invalid host" when the
// name breaks the host name rule.
std::expected<std::optional<std::string>, std::string> normalize_host_arg(const std::optional<std::string>& host);

// The host name rule alone: 1 to 128 bytes of ASCII letters, digits, "-",
// ".", "@" and "_", not beginning with "-".
bool is_valid_host_name(std::string_view name);

// A command's argument that names a file or folder. The system reads a path
// only up to its first NUL byte, so a path holding one would be acted on as
// another, shorter path than the one given and checked: it is refused.
struct PathArg {
  std::string text;
  static std::expected<PathArg, std::string> read(const Json& v);
};

// One "/" between folder and piece unless the folder is empty or ends in
// "/"; a piece beginning with "/" stands alone.
std::string join_path(std::string_view folder, std::string_view piece);

// HOME when set and valid text (even empty), else "/".
std::string home_dir_or_root();
// <home>/Downloads when that is a folder, else the home folder.
std::string downloads_dir();

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// Candidate configuration folders of a command-line tool, in the order to
// try: $XDG_CONFIG_HOME/<tool> (when set), $HOME/Library/Application
// Support/<tool>, $HOME/.config/<tool>.
std::vector<std::string> user_config_dir(std::string_view tool, const EnvLookup& lookup);
// The whole text of "config.yml" in a folder; none when it is missing, not
// readable or not UTF-8.
std::optional<std::string> read_folder_config_yml(const std::string& folder);

// The texts of every "config.yml" of the Gitea tool "tea" among its
// candidate folders, joined with "\n". Variables come from `forge_env` when
// it is given and not empty and holds them, else from the process.
std::string read_tea_config(const std::optional<std::map<std::string, std::string>>& forge_env);

// The application's identifier, which names its data folder.
inline constexpr std::string_view kAppIdentifier = "com.ondrel.workspace";

// The application's data folder: $XDG_DATA_HOME (when absolute) or
// ~/.local/share, joined with the application identifier.
std::filesystem::path app_data_dir();

// Where Claude Code keeps its conversations: "projects" in $CLAUDE_CONFIG_DIR
// (as it stands), else in ~/.claude (".claude" when HOME is unset).
std::filesystem::path claude_projects_dir();
// Claude Code's folder name for a project folder: every character but ASCII
// letters and digits becomes "-".
std::string project_folder_name(std::string_view folder);
// A session id as Claude Code names its transcripts: not empty, only "-" and
// hexadecimal digits (so an id never leaves the projects folder).
bool is_transcript_id(std::string_view id);
// The transcript "<id>.jsonl" of a session on this computer: in the project's
// own folder, else in any other folder directly under the projects folder (a
// session that moved); none for a malformed id or no file.
std::optional<std::string> local_transcript_path(std::string_view project, std::string_view session);

}  // namespace ondrel

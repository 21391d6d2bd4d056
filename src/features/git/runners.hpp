// How the git panel runs git: quietly with an argument list for questions
// about a repository, or as one shell line (through the companion tool's
// raw mode when it is installed) for the actions that change a repository
// or reach a remote. Both never prompt; the shell line is bounded in time.
// Also the small helpers around them: quoting, the path check, the tail of
// a failed command's output, the program search and the hiding of user
// information in URLs.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/process.hpp"

namespace ondrel::git {

using EnvMap = std::map<std::string, std::string>;

// git from the child's PATH in `cwd`, with the map's pairs first and then
// optional locks, prompts, pathspec patterns and colour off; standard input
// on the null device.
process::Command quiet_git_command(const std::string& cwd, const EnvMap* env = nullptr);

// Adds the no-prompt variables (and GIT_SSH_COMMAND in batch mode when one
// applies) to a command that may reach a remote.
void git_no_prompt_env(process::Command& cmd, const std::string& cwd, const EnvMap* env = nullptr);

// The value to give GIT_SSH_COMMAND: the person's own command with batch
// mode added, "ssh -o BatchMode=yes" when nothing is set, none when their
// setting cannot safely be extended or GIT_SSH is in charge.
std::optional<std::string> git_ssh_command(const std::string& cwd, const EnvMap* env = nullptr);
std::optional<std::string> ensure_batch_mode(std::string_view command_text);

// The map's value when the map holds the name, else the process's; none
// when blank.
std::optional<std::string> env_value(const EnvMap* env, const std::string& name);

// Standard output of git with `args` in `cwd`, or an error: "git: " and the
// system's text when it cannot start (with the start failure's code: a
// missing git is not_installed, a missing `cwd` no_folder), else git's
// standard error (redacted). An output that something git started still
// held open 10 s after git ended is no answer (kOutputNotEnded).
std::expected<std::string, Failure> run_git(const std::string& cwd, const std::vector<std::string>& args);
// The same as text, trimmed.
std::expected<std::string, Failure> git_output(const std::string& cwd, const std::vector<std::string>& args);
// The blob's bytes, or none when it does not exist or cannot be read.
std::optional<std::string> read_blob_if_present(const std::string& cwd, const std::string& object_name);

struct ShellRun {
  bool ok = false;  // exited normally with status 0
  std::string output;
};

inline constexpr std::chrono::milliseconds kShellTimeLimit = std::chrono::seconds(120);

// One shell line in `cwd` through the login shell, `time_limit` at most
// (then its process group is killed: kTimedOut, code timed_out; also when
// something the line started still holds its output open then). Both
// outputs, trimmed and redacted. A shell that cannot start answers the start
// failure with its code.
std::expected<ShellRun, Failure> run_git_shell(const std::string& cwd, const std::string& line,
                                               std::chrono::milliseconds time_limit = kShellTimeLimit);
// The output on success; else the last 12 non-blank lines, or "The command
// failed." when there were none.
std::expected<std::string, Failure> run_git_shell_checked(const std::string& cwd, const std::string& line);

inline constexpr std::string_view kTimedOut = "The command did not finish in time and was stopped.";
inline constexpr std::string_view kOutputNotEnded = "git: its output did not end when git ended.";

// The last `n` non-blank lines, joined by line feeds.
std::string last_lines(std::string_view text, size_t n);
// Each argument single-quoted, joined by one space.
std::string shell_quote_join(const std::vector<std::string>& args);

// A plain relative path: 1 to 4095 bytes, no control characters, only
// names (not absolute, no leading "." piece, no "..").
bool is_plain_relative_path(std::string_view path);
inline constexpr size_t kMaxPaths = 2000;
// "No files given." for 0 or more than 2000 paths; "Not a file of this
// repository: <path>" for the first bad one; none when all pass.
std::optional<std::string> check_repo_paths(const std::vector<std::string>& paths);
// Control characters removed, trimmed, cut to `limit` characters.
std::string one_line(std::string_view text, size_t limit);

// Whether a regular file `name` lies in a PATH folder (the login PATH
// first), /opt/homebrew/bin or /usr/local/bin.
bool program_on_path(const std::string& name);
// The first such file's path; none when there is none.
std::optional<std::string> find_program_path(const std::string& name);

// Lines ending at "\n", a "\r" before it removed.
std::vector<std::string_view> split_lines(std::string_view s);
// Words split at Unicode white space.
std::vector<std::string_view> split_words(std::string_view s);

// The user information of every "scheme://user:secret@host" written as
// "***"; the scp-like form is left alone.
std::string redact_url_userinfo(std::string_view text);

}  // namespace ondrel::git

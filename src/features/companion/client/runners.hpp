// Runs of the companion tool `ondrel` as a child process: found through the
// login environment, given the person's login variables and NO_COLOR=1,
// bounded by the caller's time limit, both output streams read by threads
// of their own, and every run counted in the call statistics.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "base/process.hpp"

namespace ondrel {

using EnvPair = std::pair<std::string, std::string>;

struct CappedOutput {
  std::string stdout_text;
  bool ok = false;  // exited normally with status 0
  std::string stderr_text;
};

struct JsonAnswer {
  bool ok = false;  // exited with status 0
  Json value;       // an object or an array
};

struct CliOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool success = false;     // exited with status 0, standard output kept whole
  bool stdout_cut = false;  // standard output stopped at the run's cap
  bool stderr_cut = false;  // standard error stopped at the run's cap
};

inline constexpr size_t kStderrKeep = 65536;

// The located program with `args`, standard input on the null device. None
// when the program is not found, cannot start, runs past `limit` or its
// status cannot be read. Over `cap` bytes of standard output the child is
// killed and the answer says so in its standard error. Records no statistics.
std::optional<CappedOutput> run_ondrel_capped(const std::vector<std::string>& args,
                                              const std::optional<EnvPair>& extra_env, std::chrono::nanoseconds limit,
                                              std::optional<size_t> cap);

// The capped run of any prepared command (its working folder and
// environment as given), for the runners above and their tests.
std::optional<CappedOutput> run_capped(const process::Command& cmd, std::chrono::nanoseconds limit,
                                       std::optional<size_t> cap);

// The capped run with ONDREL_NO_UPDATE_CHECK=1 and one JSON value picked
// from standard output (the whole text, else its first line that is an
// object). Counted under "cli " and the leading arguments.
std::optional<JsonAnswer> run_ondrel_json(const std::vector<std::string>& args, std::chrono::nanoseconds limit,
                                          std::optional<size_t> cap);
// Each line of a command's output that parses as JSON, in order (lines end
// at "\n"; a line is trimmed first). `take` returns true to stop.
void for_each_json_line(std::string_view text, const std::function<bool(Json&)>& take);
// The value `run_ondrel_json` picks from a text.
std::optional<Json> pick_json_value(std::string_view text);

// The located program in the project folder, with an optional input on its
// standard input. Fails with "ondrel was not found on this computer"
// (not_installed), "ondrel did not answer in time" (timed_out) or the
// system's failure to start it, with its code.
std::expected<CliOutput, Failure> run_ondrel_cli(const std::vector<std::string>& args,
                                                 const std::string& project_folder,
                                                 const std::optional<std::string>& input,
                                                 std::chrono::nanoseconds limit,
                                                 const std::vector<EnvPair>& extra_env = {});

// What a caller of a tool line says when the tool is not on this computer.
inline constexpr std::string_view kToolNotInstalled = "Ondrel is not installed on this computer.";

// A whole command line through the login shell, 25 seconds at most. The
// program that runs is whatever the shell finds on the login PATH, so a
// missing tool shows in the shell's standard error and exit status. Values
// put into the line must go through `process::shell_quote`.
std::expected<CliOutput, std::string> run_ondrel_shell_line(const std::string& line, const std::string& project_folder);
// The same with `root` itself as the project root and working folder (the
// enclosing repository is not looked for: a folder inside a dotfiles
// repository in the home folder stays its own project).
std::expected<CliOutput, std::string> run_ondrel_shell_line_at_root(const std::string& line, const std::string& root);

// The project root a tool command for `folder` runs in: the folder itself,
// or the main checkout when it is a linked worktree kept beside it; none for
// a folder that is missing or may not be a project (the home folder, a
// temporary folder, ...).
std::optional<std::string> cli_project_root(const std::string& folder);

// Runs a prepared command in the project root of `project_folder` (with
// ONDREL_PROJECT_ROOT set to it) or, without one, in the folder itself
// (without that variable); NO_COLOR=1. Fails with "ondrel did not answer in
// time" past the limit, or the system's text when it cannot start.
std::expected<CliOutput, std::string> run_ondrel_cli_piped(process::Command cmd, const std::string& project_folder,
                                                           const std::optional<std::string>& input,
                                                           std::chrono::nanoseconds limit);

// "cli " and up to three command words after "ondrel ", or "cli other".
std::string cli_stats_label(std::string_view line);

// Whether the installed tool's "serve" offers "--print-socket" (asked once
// per process).
bool supports_print_socket();
// Whether this copy of the tool offers the "client" command (asked once per
// path, size and modification time; the probe gets 5 seconds).
bool cli_supports_client_calls(const std::filesystem::path& program);

// Whether an error text tells that the companion tool is not installed.
bool is_cli_missing_error(std::string_view text);

// The process-wide answers of the two probes are dropped (for tests).
void reset_runner_probes_for_tests();

}  // namespace ondrel

// The person's login-shell environment: captured by running their login
// shell once, kept for 30 minutes or until a shell start-up file changes,
// and handed to every feature that finds or starts programs.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.hpp"

namespace ondrel {

using LoginEnv = std::shared_ptr<const std::map<std::string, std::string>>;

// SHELL when set, valid text and not empty; else "/bin/bash".
std::string user_shell();

// The captured environment, probing when the cache is stale; none when no
// probe ever succeeded. Blocking (up to the probe's time limit); never call
// it from a synchronous command handler.
LoginEnv login_shell_env();

// "/bin/sh" "-c" line with the captured environment set on top of ours, or
// the person's shell with "-l" "-i" "-c" line when there is none.
process::Command login_shell_command(const std::string& line);

// The outcome of the most recent probe, without probing.
LoginEnv last_login_env();

// For a short-lived mode that an agent session runs (its key helper): the
// session was started from the login environment, so this process's own
// environment stands for it and no login shell is probed. False, and
// nothing changes, when the environment has no PATH.
bool adopt_own_env_as_login_env();

// The PATH of the login shell, asked for once per run by a probe of its own
// (the person's shell with "-l" "-i" "-c" printing a marker line with its
// PATH, 15 seconds at most) and kept for the rest of the run: programs are
// looked up and started with one PATH until the application starts again.
// None when that probe failed, timed out, printed no marker line or an empty
// PATH; an adopted environment's PATH stands for it. Blocking; callers that
// come during the probe wait for it.
std::optional<std::string> login_path_of_run();

// The login PATH in the PATH probe's output: the rest of the first line that
// starts with the marker (a carriage return before its line feed dropped);
// none without such a line or when that rest is empty.
std::optional<std::string> parse_login_path_output(std::string_view bytes);

// Makes the next login_shell_env probe again, whatever the time: for the
// app's own change of the person's start-up files, which may put a new
// folder on the PATH. The PATH of the run (login_path_of_run) stays.
void invalidate_login_env();

// The environment in the probe's output (after the marker), or none when it
// is not usable (no marker, empty, no PATH).
std::optional<std::map<std::string, std::string>> parse_login_env_output(std::string_view bytes);

struct LoginProbeLimits {
  std::chrono::milliseconds time_limit{15000};
  std::chrono::seconds lifetime{1800};
};
// For tests: other limits, and a fresh cache.
void set_login_probe_limits(const LoginProbeLimits& limits);
void reset_login_env_cache();

}  // namespace ondrel

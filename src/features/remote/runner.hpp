// Running shell scripts on a host (over the shared ssh connection) and on
// this computer, with time limits, and ssh's own failures told in one
// sentence for the person.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "base/process.hpp"

namespace ondrel {

using Limit = std::chrono::nanoseconds;

struct SshOutput {
  std::string out;               // bytes
  std::string err;               // text, as received (bytes that are not UTF-8 replaced)
  std::optional<int> exit_code;  // none when ended by a signal
  bool success = false;
};

struct ShellOutput {
  std::string out;  // bytes
  bool ok = false;  // ended normally with code 0
  std::string err;  // text
};

struct CaptureOutput {
  std::string out;
  std::optional<int> exit_code;
  std::string err;
};

using SshRun = std::expected<SshOutput, Failure>;
using ShellRun = std::expected<ShellOutput, std::string>;

// The sentence for a program that could not be started.
std::string explain_spawn_error(std::string_view program, std::string_view error);
// The same for a start's failure, told by its code (a folder that is not
// there is not taken for a program that is not installed); the code kept.
// A run whose pipe threads did not start is passed on as it is.
Failure explain_spawn_failure(std::string_view program, const Failure& error);

// The one shell line put before every host script: it loads the PATH saved
// on the host, or computes it (with nvm when present) and saves it.
const std::string& path_prelude();

// ssh to the alias with `words` as the remote command and `input` on its
// standard input. Exit code 255 is left to the caller. A host that does not
// answer within the limit fails with the code slow ("<alias> did not answer
// within <N> s"): reached, so not counted as unreached.
SshRun ssh_run(const std::string& alias, const std::vector<std::string>& words, std::string input, Limit limit);

// A script on standard input of a clean bash on the host: no other
// environment variable than HOME, LC_ALL=C and PATH=/usr/bin:/bin, no
// profile, no rc file and no PATH prelude, so what the script runs is the
// host's own, not what a session could have put first on the PATH.
SshRun run_host_clean_bash(const std::string& alias, std::string script, Limit limit);

// Starts `cmd`, feeds it, collects both outputs and ends it when the limit
// passes ("<label> did not finish within <N> s"). Both outputs are kept
// whole, as are those of every runner here.
std::expected<CaptureOutput, std::string> run_child_capture(const process::Command& cmd,
                                                            std::optional<std::string> input, Limit limit,
                                                            std::string_view label);

// The script (after the PATH prelude) as "bash -c" on the host; ssh's own
// failure becomes the sentence of explain_ssh_error.
ShellRun run_host_shell(const std::string& alias, const std::string& script, std::optional<std::string> input,
                        Limit limit);
// The script with "/bin/bash -c" in the person's login environment.
ShellRun run_local_shell(const std::string& script, std::optional<std::string> input, Limit limit);

// Where a streamed run's standard input comes from and where its standard
// output goes: descriptors the caller keeps and closes. The bytes pass
// through in pieces, so a run moves any amount with bounded memory.
struct StreamEnds {
  int in = -1;  // read to its end, or `in_limit` bytes
  uint64_t in_limit = UINT64_MAX;
  int out = -1;  // standard output written here (the answer's `out` stays empty)
};
ShellRun run_host_shell_streamed(const std::string& alias, const std::string& script, const StreamEnds& io,
                                 Limit limit);
ShellRun run_local_shell_streamed(const std::string& script, const StreamEnds& io, Limit limit);

// "bash -s" on the host with the PATH prelude and the script as input.
SshRun run_host_bash(const std::string& alias, const std::string& script, Limit limit);

// ssh's standard error as one sentence.
std::string explain_ssh_error(std::string_view alias, std::string_view err);

// Whether a failure's text says the host was not reached or its link
// dropped: ssh's own words ("ssh: connect to host", "Broken pipe", ...),
// explain_ssh_error's "cannot be reached" and the host file service's
// "offline:". ssh says so in words only, so its words are what to go by.
bool host_unreached_text(std::string_view text);

// Whether a failure says the host was not reached or its link dropped: by
// its code when it has one (not_connected, or the system's refused,
// unreachable or not_answering), by its words only when it has none.
bool host_unreached(const Failure& f);

// The host user's home folder.
std::expected<std::string, std::string> host_home(const std::string& alias);

// Runners that let one piece of logic run the same script here or on a host.
struct LocalRunner {
  ShellRun operator()(const std::string& script, std::optional<std::string> input, Limit limit) const {
    return run_local_shell(script, std::move(input), limit);
  }
};
struct HostRunner {
  const std::string& alias;
  ShellRun operator()(const std::string& script, std::optional<std::string> input, Limit limit) const {
    return run_host_shell(alias, script, std::move(input), limit);
  }
};

}  // namespace ondrel

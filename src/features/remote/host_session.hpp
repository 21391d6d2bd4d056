// Agent sessions that live on a host, each in a tmux session of the
// application's private tmux server there ("tmux -L cloud"): starting one,
// the command that attaches a terminal to it, the check that the session
// still is the one we started, and typing into it without a terminal.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.hpp"
#include "features/remote/host_run.hpp"

namespace ondrel {

// The private tmux configuration, written into the host session folder
// before every start; the server reads it only when it starts.
extern const std::string_view kPrivateTmuxConf;
// The launch script's first line: the host user's login profile, read as
// bash reads it for a login shell (its first readable file).
extern const std::string_view kLoginProfileLine;

// Standard base64 with padding, in one line: how text travels into host
// scripts without being read by their shell.
std::string encode_base64(std::string_view bytes);

// ".local/share/reror-oradod" below the home folder.
std::string host_session_dir(std::string_view home);

// "cloud-" and the id with everything but ASCII letters, digits and "-" left out.
std::string tmux_safe_name(std::string_view id);
// "launch-" + the safe name without "cloud-" + ".sh".
std::string launch_script_name(std::string_view id);

// The reason of a "[Ondrel] Could not start the session on this host:" line
// in terminal output: printable, trimmed, at most 300 characters, "no
// reason given" when empty; none without the line.
std::optional<std::string> host_start_failure_reason(std::string_view bytes);

struct HostSessionStart {
  std::string alias, home, id, cwd;
  // Exported by the launch script, never put on a command line on the host.
  std::vector<std::pair<std::string, std::string>> env;
  std::string launch_text;
  uint16_t cols = 80, rows = 24;
};

// The script `start_host_session` runs on the host (pure).
std::string start_host_session_script(const HostSessionStart& s);
// Reads the "@@made" and "@@tmuxbin" lines of the script's output.
std::expected<HostRun, std::string> parse_started_host_run(std::string_view alias, std::string_view out);

// Starts the session in the private server (ending one of the same name
// left from before), remembers its HostRun and answers it.
std::expected<HostRun, std::string> start_host_session(const HostSessionStart& s);

// The pinned tmux of the run (quoted program with -S and its socket) when
// both paths are usable, else "tmux -L cloud".
std::string host_run_tmux(const HostRun& run);

// One line that prints "@@same" only while the run's tmux session still has
// its recorded id, creation time and name and a pane with the recorded pid.
std::string tmux_same_session_test(std::string_view tmux, std::string_view grep, std::string_view id,
                                   const HostRun& run);

// The ssh argument list that attaches a terminal to the session; it fails
// with the start-failure line (exit 86) when the session there is not the
// one recorded. With `scrollback`, the pane's history is printed first.
std::vector<std::string> attach_host_session_cmd(const std::string& alias, std::string_view home, std::string_view id,
                                                 const HostRun& run, bool scrollback, uint16_t rows);

// The recorded run of the session on that host while it still runs; none
// when there is none, it was replaced, or the host cannot be reached.
std::expected<std::optional<HostRun>, std::string> check_host_session_same(const std::string& alias,
                                                                           const std::string& id);

// Whether the process holding the abstract socket "cloud-proof-<proof>" on
// the host, connected to the application's forwarded channel, runs inside
// the session's pane: its pid and the pane's pid, or a refusal.
std::expected<std::pair<uint32_t, uint32_t>, std::string> verify_host_proof(const std::string& alias,
                                                                            const std::string& id,
                                                                            std::string_view proof);
// The script of that check and the reading of its answer (pure).
std::string host_proof_script(const HostRun& run, std::string_view id, std::string_view proof);
std::expected<std::pair<uint32_t, uint32_t>, std::string> read_host_proof_answer(std::string_view out);

// Ends the session's tmux session on the host (best effort) and forgets its run.
void end_host_session(const std::string& alias, const std::string& id);

// ---- typing and watching

inline constexpr std::string_view kAgentEndedSentence = "the agent has ended there, only a shell is left";

// Carriage returns become line feeds, other control characters go (tab and
// line feed stay).
std::string clean_typed_text(std::string_view text);
// The script that pastes `text` into the session and presses Enter after
// `delay` (pure; the buffer name is given).
std::string remote_submit_script(std::string_view id, std::string_view text, std::string_view buffer,
                                 std::chrono::milliseconds delay);
// Whether a failed submit's error output says the session is gone there:
// tmux found no such session or no server, or only the shell is left. Any
// other failure (a socket it may not use) is not.
bool submit_error_says_gone(std::string_view err);
// Types the message into the session and presses Enter. Fails with
// session_gone when its error output says so (above).
std::expected<void, Failure> remote_submit_text(const std::string& host, const std::string& id, std::string_view text,
                                                std::optional<uint32_t> delay_ms);
// Presses Enter once more.
std::expected<void, std::string> remote_press_enter(const std::string& host, const std::string& id);
// Sends Escape when the screen did not change for 3 seconds; whether it did.
std::expected<bool, std::string> remote_interrupt_if_frozen(const std::string& host, const std::string& id);
// Which of `ids` still run on the host in the tmux session recorded for them.
std::expected<std::vector<std::string>, std::string> remote_live_sessions(const std::string& alias,
                                                                          const std::vector<std::string>& ids);

}  // namespace ondrel

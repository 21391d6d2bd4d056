// Terminals for the agent: each is a run of the companion tool's "exec"
// client call, whose output lines a reader turns into the terminal's text
// (kept within its byte limit) and "acp-terminal" events, and whose end a
// waiter settles and publishes to the agent's waits and the interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "base/process.hpp"
#include "features/acp/acp_session.hpp"
#include "features/acp/client_calls.hpp"
#include "features/acp/terminal_state.hpp"

namespace ondrel::acp {

// Handles terminal/create, output, wait_for_exit, kill and release; false
// for any other method.
bool handle_terminal_request(const SessionPtr& session, const Json& rpc_id, const std::string& method,
                             const Json& params);

// The companion tool's arguments after the shared ones for one create
// request: cwd, env (no ONDREL_ names), limit, "--", the command words.
struct ExecPlan {
  std::vector<std::string> own_args;
  std::vector<std::string> words;
  std::string display;
  uint64_t limit = kMaxTerminalOutput;
};
std::expected<ExecPlan, RpcError> exec_plan(const Json& params);

// The kept output (call with output_mu held, or on a terminal no thread shares).
std::string terminal_text(const AcpTerminal& terminal);
// One line of the companion tool's output; the text to show, if any.
std::optional<std::string> terminal_output_line(AcpTerminal& terminal, std::string_view line);
// Adds text, then cuts the oldest bytes (at a character boundary) beyond
// the limit.
void append_terminal_output(AcpTerminal& terminal, std::string_view text);
// Reads the companion tool's output to its end.
void terminal_output_reader(const EventSink& emit, AcpTerminal& terminal, UniqueFd output);
// Waits for the process, lets the readers finish, settles and publishes
// the exit.
void terminal_waiter(const EventSink& emit, AcpTerminal& terminal);
TerminalExit exit_code_and_signal(const std::optional<process::ExitStatus>& status);

// Kills every terminal of a session that is being stopped and forgets them.
void kill_session_terminals(AcpSession& session);

}  // namespace ondrel::acp

// Terminals for the agent: each is a run of the companion tool's "exec"
// client call, whose output lines a reader turns into the terminal's text
// (kept within its byte limit) and "acp-terminal" events, and whose end a
// waiter settles and publishes to the agent's waits and the interface.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json_read.hpp"
#include "base/process.hpp"
#include "features/acp/acp_session.hpp"
#include "features/acp/client_calls.hpp"

namespace ondrel::acp {

inline constexpr uint64_t kMaxTerminalOutput = uint64_t{1} << 20;

struct TerminalExit {
  std::optional<int32_t> code;
  std::optional<std::string> signal;
};

struct AcpTerminal {
  std::string id;
  std::string ws_session;

  std::mutex output_mu;
  // The kept text is output[head..]: the front is dropped lazily, so a
  // command printing short lines under a full limit costs no copy of the
  // whole limit per line.
  std::string output;
  size_t head = 0;
  uint64_t limit = kMaxTerminalOutput;
  bool truncated = false;
  std::optional<TerminalExit> final_answer;
  std::optional<TerminalExit> exit;
  std::condition_variable exited;

  std::mutex process_mu;
  std::optional<process::Child> process;

  std::vector<std::thread> readers;
};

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

// TERM to a terminal that still runs (KILL when TERM cannot be sent).
void kill_terminal_process(AcpTerminal& terminal);
// Kills every terminal of a session that is being stopped and forgets them.
void kill_session_terminals(AcpSession& session);

}  // namespace ondrel::acp

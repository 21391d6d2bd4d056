// One terminal the agent created: the text its command printed (kept within
// a byte limit), its final answer and exit, and the process running it,
// with the TERM that ends that process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"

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

// TERM to a terminal that still runs (KILL when TERM cannot be sent).
void kill_terminal_process(AcpTerminal& terminal);

}  // namespace ondrel::acp

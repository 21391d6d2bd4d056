// The insides of TerminalService, for the folder's own files. Not for other
// features.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "features/terminals/pty/terminal.hpp"
#include "features/terminals/session_end_hook.hpp"

namespace ondrel {

class TerminalService;

// Output a terminal's reader handed out and the pages have not taken in.
struct OutputGate;

struct ReplayHint {
  std::string id;
  SteadyClock::time_point noted;
  bool count_known = false;
  uint64_t count = 0;
};

struct TerminalsState {
  // Set when the state is made; read without a lock.
  SteadyNow clock;
  TerminalSpawn spawn;

  std::mutex tickets_mu;
  std::map<std::string, uint64_t, std::less<>> tickets;

  std::mutex end_hooks_mu;
  std::map<SessionEndStep, SessionEndHook> end_hooks;

  std::mutex ended_listener_mu;
  std::function<void(const std::string&, const std::optional<std::string>&)> ended_listener;

  // The gates of the running readers, by the serial of their start.
  std::mutex gates_mu;
  std::map<uint64_t, std::shared_ptr<OutputGate>> gates;

  std::atomic<size_t> readers{0};

  // Ids let go of when the window's page was lost, until they attach again.
  std::mutex released_mu;
  std::set<std::string, std::less<>> released_ids;

  std::mutex start_locks_mu;
  std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> start_locks;

  // The sessions to end at exit.
  std::mutex ended_mu;
  std::vector<std::string> ended;

  std::mutex hints_mu;
  std::vector<ReplayHint> hints;
};

// The state of that service (declared with it).
std::shared_ptr<TerminalsState> terminals_state(const TerminalService& service);

}  // namespace ondrel

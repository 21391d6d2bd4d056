// The terminals' state in one object: the start tickets and start locks of
// each session id, the output gates of the running readers and how many
// readers run, the kept terminals let go of when the page was lost, the
// sessions to end at exit, the hooks other features run when a session
// ends, the listener told when a terminal ends and the replay hints of kept
// sessions attached again; with the clock the hints age on and the function
// terminals in the application start through. The application builds one
// before the features register (they set their end hooks then) and hands it
// to the folder's functions: to handlers through `AppState`, to the
// registration and the start-up of the features that set hooks. A test
// builds its own.
#pragma once

#include <memory>

#include "base/clock.hpp"
#include "features/terminals/pty/terminal.hpp"

namespace ondrel {

struct TerminalsState;

class TerminalService {
 public:
  // Starts a program in a new pseudo-terminal at that size.
  using Spawn = TerminalSpawn;

  // An empty clock is the steady clock; an empty spawn is open_app_pty.
  // Readers still running when it ends keep what they need of its state
  // until they end.
  explicit TerminalService(SteadyNow clock = {}, Spawn spawn = {});
  TerminalService(const TerminalService&) = delete;
  TerminalService& operator=(const TerminalService&) = delete;

  // The state itself, for the folder's own files (service_state.hpp).
  friend std::shared_ptr<TerminalsState> terminals_state(const TerminalService& service);

 private:
  std::shared_ptr<TerminalsState> state_;
};

}  // namespace ondrel

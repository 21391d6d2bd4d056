// The terminals' state in one object: the start tickets and start locks of
// each session id, the output gates of the running readers and how many
// readers run, the kept terminals let go of when the page was lost, the
// sessions to end at exit, the hooks other features run when a session
// ends, the listener told when a terminal ends and the replay hints of kept
// sessions attached again; with the clock the hints age on and the function
// terminals in the application start through. The application builds one
// before the features register (they set their end hooks then) and puts it
// in place for the folder's functions; a test builds its own.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "base/clock.hpp"
#include "base/failure.hpp"
#include "features/terminals/pty/terminal.hpp"

namespace ondrel {

struct TerminalsState;

class TerminalService {
 public:
  // Starts a program in a new pseudo-terminal at that size.
  using Spawn = std::function<std::expected<SpawnedTerminal, Failure>(const TerminalLaunch& launch, uint16_t cols,
                                                                      uint16_t rows)>;

  // An empty clock is the steady clock; an empty spawn is open_app_pty.
  explicit TerminalService(SteadyNow clock = {}, Spawn spawn = {});
  // Takes itself out of place, putting back the one it replaced. Readers
  // still running keep what they need of it until they end.
  ~TerminalService();
  TerminalService(const TerminalService&) = delete;
  TerminalService& operator=(const TerminalService&) = delete;

  // Makes this the state the folder's functions use until it ends.
  void put_in_place();

 private:
  std::shared_ptr<TerminalsState> state_;
  std::shared_ptr<TerminalsState> before_;
  bool in_place_ = false;
};

}  // namespace ondrel

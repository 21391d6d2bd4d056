// The one listener told when an agent turn starts or ends, with the place
// the turn runs in. The drivers call `observe_turn_event` with each event
// they dispatch; turn checkpoints listen (a point is kept before each
// prompt, and the turn counts as running until it ends).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/json_read.hpp"

namespace ondrel::agent_events {

struct TurnPlace {
  std::string session;              // the application's session id
  std::optional<std::string> host;  // none for this computer
  std::string folder;
};

enum class TurnPhase { start, end };

using TurnListener = std::function<void(TurnPhase, const TurnPlace&)>;

void set_turn_listener(TurnListener listener);

// `event` is an agent event object: a "turn_start" that is not a replay is
// a start; "turn_end" and "exit" are ends. Runs the listener on the
// caller's thread (a start blocks until its point is kept).
void observe_turn_event(const Json& event, const TurnPlace& place);

}  // namespace ondrel::agent_events

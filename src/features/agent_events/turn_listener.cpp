/*
 * Keeps one process-wide listener and calls it when an agent event marks the start or end of a
 * turn; setting a listener replaces the one before.
 */
#include "features/agent_events/turn_listener.hpp"

#include <mutex>

namespace ondrel::agent_events {

namespace {

std::mutex g_mu;
TurnListener g_listener;

}  // namespace

void set_turn_listener(TurnListener listener) {
  std::lock_guard lock(g_mu);
  g_listener = std::move(listener);
}

void observe_turn_event(const Json& event, const TurnPlace& place) {
  if (!event.is_object()) return;
  auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return;
  std::optional<TurnPhase> phase;
  if (*type == "turn_start") {
    // Only a boolean true marks a replay; any other value counts as a live start.
    auto replay = event.find("replay");
    if (replay != event.end() && replay->is_boolean() && replay->get<bool>()) return;
    phase = TurnPhase::start;
  } else if (*type == "turn_end" || *type == "exit") {
    phase = TurnPhase::end;
  }
  if (!phase || place.session.empty()) return;
  // Copied under the lock but called outside it, so a slow listener holds up no other thread here
  // and may itself call set_turn_listener without a deadlock.
  TurnListener listener;
  {
    std::lock_guard lock(g_mu);
    listener = g_listener;
  }
  if (listener) listener(*phase, place);
}

}  // namespace ondrel::agent_events

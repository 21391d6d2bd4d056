#include "features/rewind/ops.hpp"

#include <mutex>
#include <unordered_map>

#include "features/agent_events/turn_listener.hpp"
#include "features/review/state.hpp"
#include "features/rewind/points.hpp"

namespace ondrel::rewind {

namespace {

std::mutex g_ops_mu;
std::unordered_map<std::string, CancelFlag>& ops() {
  static std::unordered_map<std::string, CancelFlag> table;
  return table;
}

}  // namespace

CancelFlag register_rewind_op(const std::string& op) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(g_ops_mu);
  ops()[op] = flag;
  return flag;
}

void remove_rewind_op(const std::string& op, const CancelFlag& flag) {
  (void)flag;
  // Whichever call under this id ends first removes the entry.
  std::lock_guard lock(g_ops_mu);
  ops().erase(op);
}

bool cancel_rewind_op(const std::string& op) {
  std::lock_guard lock(g_ops_mu);
  auto it = ops().find(op);
  if (it == ops().end()) return false;
  it->second->store(true);
  return true;
}

void install_turn_hook() {
  agent_events::set_turn_listener([](agent_events::TurnPhase phase, const agent_events::TurnPlace& place) {
    auto& table = review::running_turns();
    if (phase == agent_events::TurnPhase::end) {
      std::lock_guard lock(table.mu);
      table.turns.erase(place.session);
      return;
    }
    review::init_review_undo_dir();
    // The turn is recorded at the repository top, where going back and
    // other sessions' checks look for it.
    auto top = save_turn_point_now(place.host, place.session, place.folder);
    std::lock_guard lock(table.mu);
    table.turns[place.session] = review::make_place_key(place.host, top.value_or(place.folder));
  });
}

}  // namespace ondrel::rewind

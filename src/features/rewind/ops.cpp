/*
 * Keeps one shared cancel flag per operation id in a table guarded by g_ops_mu. The registering
 * call hands its flag to the work it starts, cancel_rewind_op sets the same flag from another
 * thread, and the entry is removed when the work ends.
 */
#include "features/rewind/ops.hpp"

#include <mutex>
#include <unordered_map>

#include "features/review/recording.hpp"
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
  // The entry stays in the table, so cancelling twice is harmless and gives true both times; the
  // work stops when it next looks at its flag.
  it->second->store(true);
  return true;
}

void install_turn_hook() {
  review::set_turn_point_saver([](const std::optional<std::string>& host, const std::string& id,
                                  const std::string& root, const std::string& tree,
                                  uint64_t at) { save_turn_point(host, id, root, tree, at); });
}

}  // namespace ondrel::rewind

/*
 * Keeps the plans in one map behind one mutex; the lookup of the proxy note goes through the plan
 * lookup, which takes the lock itself.
 */
#include "features/attach/plan_store.hpp"

#include <map>
#include <mutex>
#include <string>

namespace ondrel {

namespace {

std::mutex g_plans_mu;
// The transparent comparator lets find take a string_view without building a string.
std::map<std::string, AttachPlan, std::less<>> g_plans;

}  // namespace

void store_attach_plan(std::string_view session_id, AttachPlan plan) {
  std::lock_guard lk(g_plans_mu);
  g_plans.insert_or_assign(std::string(session_id), std::move(plan));
}

std::optional<AttachPlan> attach_plan_of(std::string_view session_id) {
  std::lock_guard lk(g_plans_mu);
  auto it = g_plans.find(session_id);
  if (it == g_plans.end()) return std::nullopt;
  return it->second;
}

std::optional<AttachPart> attached_session_lookup(std::string_view session_id) {
  auto plan = attach_plan_of(session_id);
  if (!plan) return std::nullopt;
  return plan->proxy;
}

}  // namespace ondrel

// A host start's checks before it: the role, then, unless the page may
// still refuse the start, the name and the copy's freshen.
#include "features/host_sync/start_check.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/text.hpp"
#include "features/roles/roles.hpp"

namespace ondrel {

namespace {

const Role* role_with_id(const RoleRegistry& registry, std::string_view id) {
  for (const auto& r : registry.roles)
    if (r.id == id) return &r;
  return nullptr;
}

// Whether the page may still refuse the start once it sees the role: a
// role on a model from Ondrel does not start on a host, and a start that
// does not go by its role's own subscription waits for the balance gate.
bool page_may_refuse(const HostStartAsk& ask, const std::optional<Role>& role) {
  if (ask.held) return true;
  if (role && role->source == ModelSource::ondrel) return true;
  if (role && !role->source) {
    const std::string model(text::trim(role->model));
    if (std::ranges::find(ask.ondrel_models, model) != ask.ondrel_models.end()) return true;
  }
  const bool own = role && role->source == ModelSource::own;
  return !ask.gate_open && !own;
}

// The freshen's end, shared with the thread that may outlive the wait.
struct FreshenWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// Freshens the copy on a thread of its own and waits for it at most the
// bound; a failure, or a freshen that goes on past the bound, is logged.
void freshen_within(const HostStartRoads& roads, const std::string& alias, const std::string& rcwd) {
  auto wait = std::make_shared<FreshenWait>();
  auto started = start_named_thread("host-freshen", [wait, freshen = roads.freshen, alias, rcwd] {
    auto got = freshen(alias, rcwd);
    if (!got) log_line("host freshen", "%s: %s", alias.c_str(), got.error().c_str());
    std::lock_guard lk(wait->mu);
    wait->done = true;
    wait->cv.notify_all();
  });
  if (!started) {
    log_line("host freshen", "%s: %s", alias.c_str(), started.error().c_str());
    return;
  }
  std::unique_lock lk(wait->mu);
  if (!wait->cv.wait_for(lk, roads.bound, [&] { return wait->done; }))
    log_line("host freshen", "%s: still running, the start goes on", alias.c_str());
}

}  // namespace

std::optional<Role> host_start_role(const RoleRegistry& registry, std::string_view name) {
  const std::string_view n = text::trim(name);
  if (n.empty()) return std::nullopt;
  if (const Role* r = role_with_id(registry, n)) return *r;
  const std::string_view earlier = role_profile_alias(n);
  if (earlier == n) return std::nullopt;
  if (const Role* r = role_with_id(registry, earlier)) return *r;
  return std::nullopt;
}

HostStartChecked host_start_check_run(const HostStartAsk& ask, const HostStartRoads& roads) {
  const bool wants_registry = ask.role || ask.worktree_role;
  const RoleRegistry registry = wants_registry ? roads.registry() : RoleRegistry{};
  HostStartChecked out;
  if (ask.role) out.role = host_start_role(registry, *ask.role);
  if (page_may_refuse(ask, out.role)) {
    out.held = true;
    return out;
  }
  roads.name(ask.id, ask.name);
  out.freshen_later = ask.worktree_role && !text::trim(*ask.worktree_role).empty() && registry.enforce_rights;
  if (ask.rcwd && !out.freshen_later) freshen_within(roads, ask.alias, *ask.rcwd);
  return out;
}

}  // namespace ondrel

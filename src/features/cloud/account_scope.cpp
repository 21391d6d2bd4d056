/*
 * Keeps a generation number that rises when a different connected account is seen, so callers can
 * tell whether a read began under an earlier account. A caller takes the generation before its
 * read and hands it back with the status. An outdated status is refused, and a current one may
 * replace the remembered account.
 */
#include "features/cloud/account_scope.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "features/cloud/status_view.hpp"

namespace ondrel {

namespace {

std::atomic<uint64_t> g_generation{0};
std::mutex g_mu;
// Unknown, no account, or the account.
std::optional<std::optional<std::string>> g_account;
std::mutex g_hooks_mu;
std::vector<void (*)(uint64_t)> g_hooks;

void account_changed(uint64_t ended) {
  drop_cloud_status_cache();
  std::vector<void (*)(uint64_t)> hooks;
  {
    // The list is copied so that no hook runs under g_hooks_mu. The hooks do run under g_mu, so
    // one that called note_connected_account would deadlock.
    std::lock_guard lk(g_hooks_mu);
    hooks = g_hooks;
  }
  for (auto* h : hooks) h(ended);
}

}  // namespace

uint64_t account_generation() { return g_generation.load(); }

std::pair<bool, uint64_t> note_connected_account(const Json& status, uint64_t generation) {
  std::lock_guard lk(g_mu);
  if (generation != g_generation.load()) return {false, g_generation.load()};
  std::optional<std::optional<std::string>> seen;
  auto is_true = [&](const char* k) { return status.value(k, Json()) == Json(true); };
  if (is_true("ok") && is_true("connected") && status.contains("account") && status["account"].is_string() &&
      !status["account"].get<std::string>().empty())
    seen = std::optional<std::string>(status["account"].get<std::string>());
  else if (status.value("connected", Json()) == Json(false) && is_true("available"))
    seen = std::optional<std::string>();
  if (seen) {
    // The first known account ends no generation, and a status that settles nothing leaves the
    // remembered one alone.
    if (g_account && *g_account != *seen) {
      // fetch_add returns the old number: going from 4 to 5, the hooks get 4.
      account_changed(g_generation.fetch_add(1));
    }
    g_account = seen;
  }
  return {true, g_generation.load()};
}

Json account_changed_answer(const Json& data) {
  Json out{{"ok", false}, {"available", false}, {"code", "account_changed"}};
  if (data.is_object())
    for (const auto& [k, v] : data.items()) out[k] = v;
  return out;
}

void on_account_change(void (*drop)(uint64_t ended)) {
  std::lock_guard lk(g_hooks_mu);
  for (auto* h : g_hooks)
    if (h == drop) return;
  g_hooks.push_back(drop);
}

void reset_account_scope_for_tests() {
  std::lock_guard lk(g_mu);
  g_account.reset();
  g_generation.fetch_add(1);
}

}  // namespace ondrel

#include "features/terminals/sessions.hpp"

#include <map>
#include <mutex>

#include "app_api/app_state.hpp"
#include "base/places.hpp"
#include "features/terminals/keeper/keeper_files.hpp"
#include "features/terminals/pty/terminal.hpp"

namespace ondrel {

namespace {

std::mutex g_tickets_mu;
std::map<std::string, uint64_t, std::less<>> g_tickets;

std::mutex g_end_hooks_mu;
std::map<std::string, SessionEndHook, std::less<>> g_end_hooks;

}  // namespace

void set_session_end_hook(const std::string& owner, SessionEndHook hook) {
  std::lock_guard lk(g_end_hooks_mu);
  g_end_hooks[owner] = std::move(hook);
}

void run_session_end_hooks(const std::filesystem::path& data_dir, const std::string& id,
                           const std::optional<std::string>& host) {
  std::vector<SessionEndHook> hooks;
  {
    std::lock_guard lk(g_end_hooks_mu);
    for (const auto& [owner, hook] : g_end_hooks)
      if (hook) hooks.push_back(hook);
  }
  for (const auto& hook : hooks) hook(data_dir, id, host);
}

uint64_t bump_start_ticket(std::string_view id) {
  std::lock_guard lk(g_tickets_mu);
  auto it = g_tickets.find(id);
  if (it == g_tickets.end()) it = g_tickets.emplace(std::string(id), 0).first;
  return ++it->second;
}

bool start_ticket_current(std::string_view id, uint64_t ticket) {
  std::lock_guard lk(g_tickets_mu);
  auto it = g_tickets.find(id);
  return it != g_tickets.end() && it->second == ticket;
}

std::optional<std::string> first_valid_host(const std::optional<std::string>& first,
                                            const std::optional<std::string>& second) {
  const auto& chosen = first ? first : second;
  if (!chosen || *chosen == "local" || !is_valid_host_name(*chosen)) return std::nullopt;
  return chosen;
}

std::vector<std::string> kept_session_ids(const AppState& state, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  const auto folder = state.data_dir / "kept";
  for (const auto& id : ids)
    if (keeper_is_live(folder, id)) out.push_back(id);
  return out;
}

}  // namespace ondrel

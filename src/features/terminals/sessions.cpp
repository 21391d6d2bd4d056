#include "features/terminals/sessions.hpp"

#include <mutex>

#include "app_api/app_state.hpp"
#include "base/places.hpp"
#include "features/terminals/keeper/keeper_files.hpp"
#include "features/terminals/pty/terminal.hpp"
#include "features/terminals/service_state.hpp"

namespace ondrel {

void set_session_end_hook(TerminalService& terminals, SessionEndStep step, SessionEndHook hook) {
  auto st = terminals_state(terminals);
  std::lock_guard lk(st->end_hooks_mu);
  st->end_hooks[step] = std::move(hook);
}

void run_session_end_hook(TerminalService& terminals, SessionEndStep step, const SessionEnd& end) {
  SessionEndHook hook;
  {
    auto st = terminals_state(terminals);
    std::lock_guard lk(st->end_hooks_mu);
    if (auto it = st->end_hooks.find(step); it != st->end_hooks.end()) hook = it->second;
  }
  if (hook) hook(end);
}

uint64_t bump_start_ticket(TerminalService& terminals, std::string_view id) {
  auto st = terminals_state(terminals);
  std::lock_guard lk(st->tickets_mu);
  auto it = st->tickets.find(id);
  if (it == st->tickets.end()) it = st->tickets.emplace(std::string(id), 0).first;
  return ++it->second;
}

bool start_ticket_current(TerminalService& terminals, std::string_view id, uint64_t ticket) {
  auto st = terminals_state(terminals);
  std::lock_guard lk(st->tickets_mu);
  auto it = st->tickets.find(id);
  return it != st->tickets.end() && it->second == ticket;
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

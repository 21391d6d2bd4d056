/*
 * Connects the terminal commands to the functions that act on the terminals in AppState. Typing
 * and resizing pass an error on to the caller, while detaching and killing answer null whatever
 * they find. Detaching and killing share the same steps, but only a kill first notes the session
 * as ended.
 */
#include "pty/commands.hpp"

#include "keeper/keeper_files.hpp"
#include "lib/app_state.hpp"
#include "lib/dispatch.hpp"
#include "lib/spawn.hpp"
#include "places.hpp"
#include "pty/terminal.hpp"

namespace ondrel {

std::optional<std::string> first_valid_host(const std::optional<std::string>& first,
                                            const std::optional<std::string>& second) {
  // Presence alone decides, before any check: "local" first with a valid second name gives none,
  // not the second.
  const auto& chosen = first ? first : second;
  if (!chosen || *chosen == "local" || !is_valid_host_name(*chosen)) return std::nullopt;
  return chosen;
}

std::vector<std::string> kept_session_ids(const AppState& state, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  // Without a keeper launch there is no kept_dir to look in, so no id is reported.
  if (!state.terminals.keeper_launch) return out;
  // Order and repeats in ids carry over to the result.
  for (const auto& id : ids)
    if (keeper_is_live(state.terminals.keeper_launch->kept_dir, id)) out.push_back(id);
  return out;
}

void register_terminal_commands(Dispatcher& d) {
  d.sync("write_pty", {"id", "data"}, [](AppState& s, std::string id, std::string data) -> Answer {
    auto r = write_to_terminal(s.terminals, id, data);
    if (!r) return std::unexpected(r.error());
    return nullptr;
  });
  d.sync("resize_pty", {"id", "cols", "rows"}, [](AppState& s, std::string id, uint16_t cols, uint16_t rows) -> Answer {
    auto r = resize_terminal(s.terminals, id, cols, rows);
    if (!r) return std::unexpected(r.error());
    return nullptr;
  });
  d.sync("detach_pty", {"id"}, [](AppState& s, std::string id) -> Answer {
    bump_start_ticket(id);
    kill_pty_session(s.terminals, id);
    return nullptr;
  });
  d.async("kill_pty", {"id", "host"}, [](AppState& s, std::string id, std::optional<std::string> host) -> Answer {
    // This call is what sets a kill apart from detach_pty, which leaves the session unmarked.
    note_session_ended(id);
    bump_start_ticket(id);
    auto ended_host = kill_pty_session(s.terminals, id);
    // Ending the session's side on a host comes with host sessions; no
    // terminal of this build runs on one.
    (void)first_valid_host(host, ended_host);
    return nullptr;
  });
  d.async("kept_sessions", {"ids"}, [](AppState& s, std::vector<std::string> ids) -> Answer {
    Json out = Json::array();
    // The returned vector lives until the loop ends, so its strings can be moved out.
    for (auto& id : kept_session_ids(s, ids)) out.push_back(std::move(id));
    return out;
  });
}

}  // namespace ondrel

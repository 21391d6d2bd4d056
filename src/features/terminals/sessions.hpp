// The terminal commands: typing, resizing, letting go of and ending a
// session's terminal, and the kept sessions the interface may attach again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "features/terminals/session_end_hook.hpp"

namespace ondrel {

class Dispatcher;
struct AppState;
class TerminalService;

// The first text when present, else the second; kept only when it is a
// valid host name other than "local".
std::optional<std::string> first_valid_host(const std::optional<std::string>& first,
                                            const std::optional<std::string>& second);

// Start tickets: a later start, kill or detach of an id overtakes a start
// of that id that is still running.
uint64_t bump_start_ticket(TerminalService& terminals, std::string_view id);
bool start_ticket_current(TerminalService& terminals, std::string_view id, uint64_t ticket);

// The failure of a start that was overtaken so, or whose session closed
// while it started; the page lets it pass without a word.
inline Failure start_cancelled() { return {ErrorCode::cancelled, "start cancelled"}; }

// The ids among `ids` whose session still has a live keeper.
std::vector<std::string> kept_session_ids(const AppState& state, const std::vector<std::string>& ids);

// What `kill_pty` also ends beside the terminal, owned by other features:
// each sets the hook of its step when it registers its commands (a second
// set of a step replaces the first). `kill_pty` runs a step's hook on its
// own task when it reaches that step, and answers once the last is done.
void set_session_end_hook(TerminalService& terminals, SessionEndStep step, SessionEndHook hook);
void run_session_end_hook(TerminalService& terminals, SessionEndStep step, const SessionEnd& end);

}  // namespace ondrel

// The terminal commands: typing, resizing, letting go of and ending a
// session's terminal, and the kept sessions the interface may attach again.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ondrel {

class Dispatcher;
struct AppState;

// The first text when present, else the second; kept only when it is a
// valid host name other than "local".
std::optional<std::string> first_valid_host(const std::optional<std::string>& first,
                                            const std::optional<std::string>& second);

// The ids among `ids` whose session still has a live keeper.
std::vector<std::string> kept_session_ids(const AppState& state, const std::vector<std::string>& ids);

// write_pty, resize_pty, detach_pty, kill_pty, kept_sessions
void register_terminal_commands(Dispatcher& d);

}  // namespace ondrel

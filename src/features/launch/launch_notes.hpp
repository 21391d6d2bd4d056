// The texts around a session launch: the reason of an own-subscription
// note and the notes a launch shows in the session's terminal.
#pragma once

#include <string>
#include <string_view>

namespace ondrel {

class AppHandle;

// The reason of an own-subscription note: the part before ", so this
// session uses your own subscription", trailing full stops removed.
std::string own_subscription_note(std::string_view note);

// The note as the terminal shows it: on lines of its own.
std::string note_lines(std::string_view note);
// Shows a launch note in the session's terminal before its program runs.
void emit_launch_note(AppHandle& app, std::string_view session_id, std::string_view note);

}  // namespace ondrel

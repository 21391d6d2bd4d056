#include "features/launch/launch_notes.hpp"

#include "features/terminals/pty/terminal.hpp"

namespace ondrel {

std::string own_subscription_note(std::string_view note) {
  constexpr std::string_view phrase = ", so this session uses your own subscription";
  std::string_view part = note.substr(0, note.find(phrase));
  while (!part.empty() && part.back() == '.') part.remove_suffix(1);
  return std::string(part);
}

std::string note_lines(std::string_view note) {
  while (!note.empty() && (note.back() == '\n' || note.back() == '\r')) note.remove_suffix(1);
  std::string out;
  for (char c : note) {
    // Bare line feeds would leave the cursor in its column.
    if (c == '\n' && (out.empty() || out.back() != '\r')) out += '\r';
    out += c;
  }
  return out + "\r\n";
}

void emit_launch_note(AppHandle& app, std::string_view session_id, std::string_view note) {
  emit_pty_output(app, session_id, note_lines(note), {});
}

}  // namespace ondrel

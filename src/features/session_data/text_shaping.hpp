// The small text operations that turn what an agent or its tools wrote into
// what the conversation view shows, and the display facts of one tool call
// (its one-line summary, the kind of change it made, the files it names).
// Pure functions of their input and HOME.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel::session_data {

// Trimmed, at most 12 lines and 2400 characters, secrets and URL user
// information masked, home folders shortened to "~", at most 600 characters;
// "…" marks a cut.
std::string shape_display_text(std::string_view text);
// The two halves of that: the cheap cut (trimmed, 12 lines, 2400
// characters, and whether anything was left out), and the rest, so a
// reader can cut every text it meets and finish only those it shows.
struct CutText {
  std::string text;
  bool cut = false;
};
CutText cut_display_text(std::string_view text);
std::string finish_display_text(const CutText& cut);

// The text with every complete pasted block replaced by its body; none when
// nothing was unwrapped (the caller keeps the input).
std::optional<std::string> unwrap_pasted_content(std::string_view text);

struct CrossSessionMessage {
  std::string from;
  std::string body;
};
std::optional<CrossSessionMessage> parse_cross_session_message(std::string_view text);

// The first string among the usual input keys, its first line, at most 200
// characters.
std::string tool_input_summary(const Json& input);
// "edited", "written", "published" or none.
std::optional<std::string_view> tool_change_action(std::string_view tool_name);
std::string absolute_tool_path(std::string_view project, std::string_view path);
// The file paths a tool call's input names.
std::vector<std::string> tool_input_paths(const Json& input);

// A text member of a JSON object, or none.
const std::string* text_member(const Json& obj, std::string_view key);

}  // namespace ondrel::session_data

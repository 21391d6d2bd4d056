// The font, colours and Option keys of iTerm2's default profile, read from
// its preferences through the system's property-list tool.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel::iterm {

// HOME (else "/") + "/Library/Preferences/com.googlecode.iterm2.plist".
std::string iterm_prefs_path();
// Runs the tool with the arguments: its output, or the reason it failed.
std::expected<std::string, std::string> plist_to_json(const std::vector<std::string>& args,
                                                      const std::string& tool = "/usr/bin/plutil");
// "#rrggbb" of an iTerm colour dictionary.
std::optional<std::string> iterm_color_hex(const Json* value);
// A terminal look taken from another program: colours are "#rrggbb" or
// null where the profile sets none, the Option keys "normal", "meta" or "esc".
struct TerminalProfile {
  std::string name;
  std::string font_family, font_ps;
  double font_size = 13;
  std::optional<std::string> foreground, background, cursor, cursor_text, selection, selected_text;
  std::vector<std::optional<std::string>> ansi;  // 16 colours
  std::string left_option, right_option;

  static constexpr std::string_view record_name = "TerminalProfile";
  static constexpr std::size_t array_min = 14;
  static constexpr auto fields() {
    using P = TerminalProfile;
    return std::tuple{required("name", &P::name),
                      required("fontFamily", &P::font_family),
                      required("fontPs", &P::font_ps),
                      required("fontSize", &P::font_size),
                      required("foreground", &P::foreground),
                      required("background", &P::background),
                      required("cursor", &P::cursor),
                      required("cursorText", &P::cursor_text),
                      required("selection", &P::selection),
                      required("selectedText", &P::selected_text),
                      required("ansi", &P::ansi),
                      required("leftOption", &P::left_option),
                      required("rightOption", &P::right_option)};
  }
};

// The chosen profile (the one `guid` names, else the first).
std::expected<TerminalProfile, std::string> choose_iterm_profile(const Json& profiles,
                                                                 const std::optional<std::string>& guid);
// The same as JSON.
std::expected<Json, std::string> import_iterm_profiles(const Json& profiles, const std::optional<std::string>& guid);
// The work of `iterm_profile`.
std::expected<TerminalProfile, std::string> iterm_default_profile(const std::string& tool = "/usr/bin/plutil");
// The same as JSON.
std::expected<Json, std::string> read_iterm_profile(const std::string& tool = "/usr/bin/plutil");

}  // namespace ondrel::iterm

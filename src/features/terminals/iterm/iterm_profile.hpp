// The font, colours and Option keys of iTerm2's default profile, read from
// its preferences through the system's property-list tool.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel::iterm {

// HOME (else "/") + "/Library/Preferences/com.googlecode.iterm2.plist".
std::string iterm_prefs_path();
// Runs the tool with the arguments: its output, or the reason it failed.
std::expected<std::string, std::string> plist_to_json(const std::vector<std::string>& args,
                                                      const std::string& tool = "/usr/bin/plutil");
// "#rrggbb" of an iTerm colour dictionary.
std::optional<std::string> iterm_color_hex(const Json* value);
// The chosen profile as the TerminalProfile record.
std::expected<Json, std::string> import_iterm_profiles(const Json& profiles, const std::optional<std::string>& guid);
// The work of `iterm_profile`.
std::expected<Json, std::string> read_iterm_profile(const std::string& tool = "/usr/bin/plutil");

}  // namespace ondrel::iterm

#include "features/terminals/iterm/iterm_profile.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "base/failure.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace ondrel::iterm {

namespace {

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\n\r\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\n\r\v\f");
  return std::string(s.substr(b, e - b + 1));
}

const Json* key_of(const Json& profile, const std::string& key) {
  if (!profile.is_object()) return nullptr;
  auto it = profile.find(key);
  return it == profile.end() ? nullptr : &*it;
}

std::optional<std::string> profile_color(bool separate, const Json& profile, const std::string& key) {
  if (separate)
    if (auto c = iterm_color_hex(key_of(profile, key + " (Dark)"))) return c;
  return iterm_color_hex(key_of(profile, key));
}

std::string option_of(const Json* v) {
  if (v && v->is_number_integer()) {
    auto n = v->get<int64_t>();
    if (n == 1) return "meta";
    if (n == 2) return "esc";
  }
  return "normal";
}

std::string profile_name_chars(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '-') out += c;
  return out;
}

}  // namespace

std::string iterm_prefs_path() {
  const char* home = std::getenv("HOME");
  std::string base = home && text::is_valid_utf8(home) ? home : "/";
  return base + "/Library/Preferences/com.googlecode.iterm2.plist";
}

std::expected<std::string, std::string> plist_to_json(const std::vector<std::string>& args, const std::string& tool) {
  // Nothing to read on standard input, and the whole answer however long.
  process::RunOptions opts;
  opts.input = std::string();
  opts.output_cap = SIZE_MAX;
  auto r = TRY(sentence_only(process::run(process::Command::argv(tool, args), opts)));
  if (!r.status.success()) return std::unexpected(trim(text::utf8_lossy(r.err)));
  return text::utf8_lossy(r.out);
}

std::optional<std::string> iterm_color_hex(const Json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  std::string out = "#";
  for (const char* k : {"Red Component", "Green Component", "Blue Component"}) {
    auto it = value->find(k);
    if (it == value->end() || !it->is_number()) return std::nullopt;
    double c = std::clamp(it->get<double>(), 0.0, 1.0) * 255.0;
    auto n = static_cast<int>(std::clamp(std::round(c), 0.0, 255.0));
    static constexpr char kHex[] = "0123456789abcdef";
    out += kHex[n >> 4];
    out += kHex[n & 15];
  }
  return out;
}

std::expected<TerminalProfile, std::string> choose_iterm_profile(const Json& profiles,
                                                                 const std::optional<std::string>& guid) {
  if (!profiles.is_array() || profiles.empty()) return std::unexpected("No profiles in iTerm's preferences");
  const Json* chosen = &profiles[0];
  if (guid)
    for (const auto& p : profiles)
      if (const Json* g = key_of(p, "Guid"); g && g->is_string() && g->get<std::string>() == *guid) {
        chosen = &p;
        break;
      }
  const Json& p = *chosen;
  const Json* sep = key_of(p, "Use Separate Colors for Light and Dark Mode");
  const bool separate = sep && sep->is_boolean() && sep->get<bool>();
  const Json* font = key_of(p, "Normal Font");
  std::string font_text = trim(font && font->is_string() ? font->get<std::string>() : "Menlo-Regular 13");
  std::string ps = font_text;
  double size = 13;
  if (auto sp = font_text.rfind(' '); sp != std::string::npos) {
    ps = font_text.substr(0, sp);
    std::string_view n = std::string_view(font_text).substr(sp + 1);
    // One sign at most, and a decimal number whatever the locale says (never
    // hexadecimal).
    if (n.starts_with('+') && !n.substr(1).starts_with('-')) n.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v, std::chars_format::general);
    size = (!n.empty() && ec == std::errc() && end == n.data() + n.size() && std::isfinite(v)) ? v : 13;
  }
  const Json* name = key_of(p, "Name");
  std::string base = ps;
  static const std::array<std::string_view, 12> kStyles = {"Book",   "Text",    "Thin",     "Bold",
                                                           "Light",  "Roman",   "Medium",   "Retina",
                                                           "Normal", "Regular", "SemiBold", "ExtraLight"};
  if (auto dash = base.rfind('-');
      dash != std::string::npos && std::find(kStyles.begin(), kStyles.end(), base.substr(dash + 1)) != kStyles.end())
    base = base.substr(0, dash);
  static const std::map<std::string, std::string, std::less<>> kFamilies = {{"SFMono", "SF Mono"},
                                                                            {"JetBrainsMono", "JetBrains Mono"},
                                                                            {"JetBrainsMonoNL", "JetBrains Mono NL"},
                                                                            {"FiraCode", "Fira Code"},
                                                                            {"FiraMono", "Fira Mono"},
                                                                            {"SourceCodePro", "Source Code Pro"},
                                                                            {"IBMPlexMono", "IBM Plex Mono"},
                                                                            {"CascadiaCode", "Cascadia Code"},
                                                                            {"CascadiaMono", "Cascadia Mono"},
                                                                            {"RobotoMono", "Roboto Mono"},
                                                                            {"UbuntuMono", "Ubuntu Mono"},
                                                                            {"CourierNewPSMT", "Courier New"}};
  std::string family;
  if (auto it = kFamilies.find(profile_name_chars(base)); it != kFamilies.end()) {
    family = it->second;
  } else {
    family = base;
    std::replace(family.begin(), family.end(), '-', ' ');
  }
  TerminalProfile out;
  out.name = name && name->is_string() ? name->get<std::string>() : "Default";
  out.font_family = family;
  out.font_ps = ps;
  out.font_size = size;
  out.foreground = profile_color(separate, p, "Foreground Color");
  out.background = profile_color(separate, p, "Background Color");
  out.cursor = profile_color(separate, p, "Cursor Color");
  out.cursor_text = profile_color(separate, p, "Cursor Text Color");
  out.selection = profile_color(separate, p, "Selection Color");
  out.selected_text = profile_color(separate, p, "Selected Text Color");
  for (int i = 0; i < 16; ++i) out.ansi.push_back(profile_color(separate, p, "Ansi " + std::to_string(i) + " Color"));
  out.left_option = option_of(key_of(p, "Option Key Sends"));
  out.right_option = option_of(key_of(p, "Right Option Key Sends"));
  return out;
}

std::expected<Json, std::string> import_iterm_profiles(const Json& profiles, const std::optional<std::string>& guid) {
  auto profile = TRY(choose_iterm_profile(profiles, guid));
  return write_record(profile);
}

std::expected<Json, std::string> read_iterm_profile(const std::string& tool) {
  auto profile = TRY(iterm_default_profile(tool));
  return write_record(profile);
}

std::expected<TerminalProfile, std::string> iterm_default_profile(const std::string& tool) {
  const std::string path = iterm_prefs_path();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected("iTerm's preferences weren't found on this computer.");
  auto profiles = plist_to_json({"-extract", "New Bookmarks", "json", "-o", "-", path}, tool);
  if (!profiles) return std::unexpected("Couldn't read iTerm's profiles: " + profiles.error());
  auto parsed = TRY(json::parse(*profiles));
  std::optional<std::string> guid;
  if (auto g = plist_to_json({"-extract", "Default Bookmark Guid", "raw", "-o", "-", path}, tool)) guid = trim(*g);
  return choose_iterm_profile(parsed, guid);
}

}  // namespace ondrel::iterm

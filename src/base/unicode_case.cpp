#include "base/unicode_case.hpp"

#include <glib.h>

#include <memory>
#include <optional>

#include "base/text.hpp"

namespace ondrel::text {

namespace {

void append_glib_lower(std::string& out, std::string_view run) {
  if (run.empty()) return;
  std::unique_ptr<gchar, decltype(&g_free)> low(g_utf8_strdown(run.data(), static_cast<gssize>(run.size())), &g_free);
  out += low ? std::string_view(low.get()) : run;
}

// GLib lowers these capitals by the locale (Turkish and Azeri "I" forms,
// Lithuanian "I" and "J" forms); their lower case by the Unicode rules alone.
std::optional<std::string_view> lower_without_locale(char32_t c) {
  switch (c) {
    case 0x0130: return "i\u0307";
    case 0x00CC: return "\u00ec";
    case 0x00CD: return "\u00ed";
    case 0x0128: return "\u0129";
    case 0x012E: return "\u012f";
    case 0xFF29: return "\uff49";
    case 0xFF2A: return "\uff4a";
    default: return std::nullopt;
  }
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  if (!is_valid_utf8(s)) return ascii_lower(s);
  // ASCII, the capital sigma and the capitals GLib would lower by the locale
  // are lowered here; GLib lowers the runs of other characters, which it
  // maps alike whatever the locale.
  std::string out;
  out.reserve(s.size());
  size_t run = 0;  // the first character not lowered yet
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    const char32_t c = next_code_point(s, i);
    char ascii = 0;
    std::string_view own;
    if (c < 0x80) {
      ascii = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      own = std::string_view(&ascii, 1);
    } else if (c == 0x03A3) {
      // Final unless a letter follows.
      size_t j = i;
      own = i < s.size() && g_unichar_isalpha(next_code_point(s, j)) ? "\u03c3" : "\u03c2";
    } else if (auto low = lower_without_locale(c)) {
      own = *low;
    } else {
      continue;
    }
    append_glib_lower(out, s.substr(run, at - run));
    out += own;
    run = i;
  }
  append_glib_lower(out, s.substr(run));
  return out;
}

std::string unicode_upper_first(std::string_view s) {
  if (s.empty()) return {};
  size_t i = 0;
  next_code_point(s, i);
  std::string first(s.substr(0, i));
  std::string rest(s.substr(i));
  // GLib upper-cases "i" by the locale (a dotted capital in Turkish); the
  // Unicode rules alone give "I".
  if (first == "i") return "I" + rest;
  if (!is_valid_utf8(first)) return first + rest;
  std::unique_ptr<gchar, decltype(&g_free)> up(g_utf8_strup(first.data(), static_cast<gssize>(first.size())), &g_free);
  return (up ? std::string(up.get()) : first) + rest;
}

bool is_unicode_alnum(char32_t c) {
  if (g_unichar_isalpha(c)) return true;
  const GUnicodeType t = g_unichar_type(c);
  return t == G_UNICODE_DECIMAL_NUMBER || t == G_UNICODE_LETTER_NUMBER || t == G_UNICODE_OTHER_NUMBER;
}

}  // namespace ondrel::text

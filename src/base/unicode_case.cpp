#include "base/unicode_case.hpp"

#include <glib.h>

#include <memory>

#include "base/text.hpp"

namespace ondrel::text {

std::string unicode_lower(std::string_view s) {
  if (!is_valid_utf8(s)) return ascii_lower(s);
  std::unique_ptr<gchar, decltype(&g_free)> low(g_utf8_strdown(s.data(), static_cast<gssize>(s.size())), &g_free);
  return low ? std::string(low.get()) : std::string(s);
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

#include "base/unicode_case.hpp"

#include <glib.h>

#include <memory>
#include <optional>
#include <utility>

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

// Letters with a case: the Lowercase and Uppercase properties and the title
// case letters. Beside the cased categories, the properties hold a few
// modifier and other letters and symbols.
bool is_cased(char32_t c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER: return true;
    default: break;
  }
  static constexpr std::pair<char32_t, char32_t> kOther[] = {
      {0x00AA, 0x00AA}, {0x00BA, 0x00BA}, {0x02B0, 0x02B8}, {0x02C0, 0x02C1},   {0x02E0, 0x02E4},   {0x0345, 0x0345},
      {0x037A, 0x037A}, {0x10FC, 0x10FC}, {0x1D2C, 0x1D6A}, {0x1D78, 0x1D78},   {0x1D9B, 0x1DBF},   {0x2071, 0x2071},
      {0x207F, 0x207F}, {0x2090, 0x209C}, {0x2160, 0x217F}, {0x24B6, 0x24E9},   {0x2C7C, 0x2C7D},   {0xA69C, 0xA69D},
      {0xA770, 0xA770}, {0xA7F8, 0xA7F9}, {0xAB5C, 0xAB5F}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169}, {0x1F170, 0x1F189},
  };
  for (auto [lo, hi] : kOther)
    if (c >= lo && c <= hi) return true;
  return false;
}

// Characters a word's case looks through: marks, format characters,
// modifiers and the apostrophes, points and colons inside words.
bool is_case_ignorable(char32_t c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL: return true;
    default: break;
  }
  switch (c) {
    case 0x0027:
    case 0x002E:
    case 0x003A:
    case 0x00B7:
    case 0x0387:
    case 0x055F:
    case 0x05F4:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027:
    case 0xFE13:
    case 0xFE52:
    case 0xFE55:
    case 0xFF07:
    case 0xFF0E:
    case 0xFF1A: return true;
    default: return false;
  }
}

// The capital sigma at s[at, end) ends a word when a cased letter comes
// before it and none after it, case-ignorable characters skipped both ways.
bool sigma_is_final(std::string_view s, size_t at, size_t end) {
  bool cased_before = false;
  for (size_t b = at; b > 0;) {
    size_t start = b - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t j = start;
    const char32_t c = next_code_point(s, j);
    b = start;
    if (is_case_ignorable(c)) continue;
    cased_before = is_cased(c);
    break;
  }
  if (!cased_before) return false;
  for (size_t j = end; j < s.size();) {
    const char32_t c = next_code_point(s, j);
    if (is_case_ignorable(c)) continue;
    return !is_cased(c);
  }
  return true;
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
      own = sigma_is_final(s, at, i) ? "\u03c2" : "\u03c3";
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

}  // namespace ondrel::text

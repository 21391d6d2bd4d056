/*
 * Counts and classifies text: the count, blank and control checks walk code points through one
 * shared decoder, while the last two checks compare single bytes.
 */
#include "records/text_checks.hpp"

#include <cstdint>

#include "base/text.hpp"

namespace ondrel::text {

namespace {

// Lies above U+10FFFF, the last code point, so no decoded character can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// The code point at `i`, moving past it; an invalid sequence gives kInvalid
// and moves one byte.
char32_t next_checked_code_point(std::string_view s, std::size_t& i) {
  Utf8Step d = decode_utf8(s, i);
  i += d.ok ? d.len : 1;
  return d.ok ? d.cp : kInvalid;
}

bool is_refused_control(char32_t c) {
  // Tab (0x09) and line feed (0x0A) fall between the first two ranges; carriage return (0x0D) is
  // refused.
  return c == kInvalid || c <= 0x08 || (c >= 0x0B && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
}

template <class F>
bool any_code_point(std::string_view s, F f) {
  // The loop header has no step because the call in the body advances `i`. Empty text gives false.
  for (std::size_t i = 0; i < s.size();)
    if (f(next_checked_code_point(s, i))) return true;
  return false;
}

}  // namespace

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next_checked_code_point(s, i);
  return n;
}

bool is_blank(std::string_view s) {
  return !any_code_point(s, [](char32_t c) { return !is_unicode_space(c); });
}

bool has_control_chars(std::string_view s) { return any_code_point(s, is_refused_control); }

bool has_tab_or_line_break(std::string_view s) { return s.find_first_of("\t\n\r") != std::string_view::npos; }

// Empty text passes, so callers that need a word must check for that themselves.
bool ascii_word(std::string_view s, std::string_view extra) {
  for (char c : s) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace ondrel::text

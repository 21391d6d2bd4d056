/*
 * Cleans text for single-line display and counts its characters, both by stepping through code
 * points.
 */
#include "base/one_line.hpp"

#include "base/text.hpp"

namespace ondrel {

std::string clip_one_line(std::string_view s, size_t n) {
  std::string kept;
  kept.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t cp = text::next_code_point(s, i);
    if (text::is_control(cp)) continue;
    // A real U+FFFD in the input also yields 0xFFFD, so a second decode separates it from broken
    // bytes.
    if (cp == 0xFFFD && !text::decode_utf8(s, start).ok) kept.append("\xEF\xBF\xBD");
    else kept.append(s.substr(start, i - start));
  }
  return text::first_chars(text::trim(kept), n);
}

size_t code_point_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) text::next_code_point(s, i);
  return n;
}

}  // namespace ondrel

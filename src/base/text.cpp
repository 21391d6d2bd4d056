/*
 * Walks UTF-8 text one code point at a time and bases trimming, scanning and cutting on that walk.
 * decode_utf8 judges a single sequence and reports its span; next_code_point wraps it for the
 * scanning helpers, which therefore step over a bad byte as U+FFFD instead of stopping. No state
 * is kept between calls. The trimming functions and lines return views into the caller's text, so
 * that text must outlive them, while the helpers that return std::string hand back copies.
 */
#include "base/text.hpp"

#include <algorithm>
#include <cstdlib>

namespace ondrel::text {

Utf8Step decode_utf8(std::string_view s, size_t i) {
  // Where char is signed, a byte such as 0xE2 would compare as a negative number without this
  // cast.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return {c, 1, true};
  // The allowed range of the second byte excludes overlong forms, the
  // surrogates and code points past U+10FFFF; later bytes are 80..BF.
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  // Lead bytes 80..C1 and F5..FF match none of the branches and fail with a length of 1.
  if (c >= 0xC2 && c <= 0xDF) need = 1, cp = c & 0x1F;
  else if (c == 0xE0) need = 2, lo = 0xA0, cp = c & 0x0F;
  else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2, cp = c & 0x0F;
  else if (c == 0xED) need = 2, hi = 0x9F, cp = c & 0x0F;
  else if (c == 0xF0) need = 3, lo = 0x90, cp = c & 0x07;
  else if (c >= 0xF1 && c <= 0xF3) need = 3, cp = c & 0x07;
  else if (c == 0xF4) need = 3, hi = 0x8F, cp = c & 0x07;
  else return {0xFFFD, 1, false};
  // For E2 82 AC, need is 2 and cp starts as 2; the two rounds make it 0x82 and then 0x20AC, and k
  // ends at 3, which is need + 1.
  size_t k = 1;
  for (; k <= need && i + k < s.size(); ++k) {
    const unsigned char x = byte(i + k);
    if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) break;
    cp = (cp << 6) | (x & 0x3F);
  }
  if (k == need + 1) return {cp, k, true};
  // Reached on a bad byte or at the end of the text. E2 82 41 gives a length of 2, so 41 is left
  // to be decoded on its own.
  return {0xFFFD, k, false};
}

char32_t next_code_point(std::string_view s, size_t& i) {
  Utf8Step d = decode_utf8(s, i);
  // On failure the step is one byte even when the decoder reports more, so E2 82 41 reads as three
  // characters here. The index moves forward either way, which is what ends the callers' loops.
  i += d.ok ? d.len : 1;
  return d.cp;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Utf8Step d = decode_utf8(s, i);
    if (!d.ok) return false;
    i += d.len;
  }
  return true;
}

// The value is not range-checked: it must be a code point up to U+10FFFF and no surrogate for the
// output to be valid UTF-8.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Utf8Step d = decode_utf8(s, i);
    if (d.ok) out.append(s.substr(i, d.len));
    else out += "\xEF\xBF\xBD";
    // The whole bad prefix is passed at once, so E2 82 becomes one replacement character, not two.
    i += d.len;
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    // The step is tried on j, so that i still points at the first character that is not white
    // space when the loop ends.
    if (!is_unicode_space(next_code_point(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t lf = s.find('\n', start);
    std::string_view line = s.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // Applies to a last line without a line feed too. "a\r\n\nb" gives "a", an empty line and "b".
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The decoded character must end exactly at end. With a stray continuation byte, as in "a"
    // followed by 80, the step back lands on "a", whose decoding stops one byte short, and
    // trimming ends there.
    size_t j = start;
    char32_t c = next_code_point(s, j);
    if (j != end || !is_unicode_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // Lower-casing ASCII keeps the length, so texts of different sizes are unequal and the copies
  // are skipped.
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but empty passes and gives an empty string, not nullopt.
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool has_space_or_control(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = next_code_point(s, i);
    if (is_unicode_space(c) || is_control(c)) return true;
  }
  return false;
}

bool has_control(std::string_view s) {
  size_t i = 0;
  while (i < s.size())
    if (is_control(next_code_point(s, i))) return true;
  return false;
}

std::string without_controls(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t at = i;
    // An invalid byte decodes as U+FFFD, which is no control character, so the original byte is
    // copied through unchanged.
    if (!is_control(next_code_point(s, i))) out.append(s.substr(at, i - at));
  }
  return out;
}

std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    next_code_point(s, i);
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string percent_encode_unreserved(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that c >> 4 stays within 0..15 for bytes above 127. The two bytes C3 A9 become
  // "%C3%A9".
  for (unsigned char c : bytes) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string truncate_at_word(std::string_view text, size_t limit) {
  auto char_count = [](std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
      if ((c & 0xC0) != 0x80) ++n;
    return n;
  };
  if (char_count(text) <= limit) return std::string(text);
  // One character fewer than the limit leaves room for the ellipsis.
  const std::string head = first_chars(text, limit > 0 ? limit - 1 : 0);
  std::string cut = head;
  size_t space = head.rfind(' ');
  // With limit 10, "hello world foo" has the head "hello wor"; the space is at 5, and 5 * 2 >= 9,
  // so the result is "hello…". With limit 0 the head is empty and no space is found, so limit - 1
  // is not evaluated.
  if (space != std::string::npos && space > 0 && char_count(std::string_view(head).substr(0, space)) * 2 >= limit - 1)
    cut = head.substr(0, space);
  auto strip = [](std::string s) {
    while (!s.empty()) {
      // Trailing white space (Unicode) and the signs , ; : . -
      std::string_view trimmed = trim_end(s);
      // Both kinds of ending are tried again after each removal, because dropping a sign can
      // expose white space and the other way round, as in "word -,".
      if (trimmed.size() != s.size()) {
        s.resize(trimmed.size());
        continue;
      }
      char c = s.back();
      if (c == ',' || c == ';' || c == ':' || c == '.' || c == '-') {
        s.pop_back();
        continue;
      }
      break;
    }
    return s;
  };
  std::string out = strip(cut);
  // A head made of nothing but signs would strip to nothing, so it is kept with only its white
  // space trimmed.
  if (out.empty()) out = std::string(trim_end(head));
  return out + "\u2026";
}

}  // namespace ondrel::text

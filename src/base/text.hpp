// Small text helpers over UTF-8: validity, Unicode white space trimming,
// ASCII case folding and control characters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::text {

// The one UTF-8 decoder every text helper uses. Decodes the sequence that
// starts at `i` (which must be inside `s`). Overlong forms, surrogates and
// code points past U+10FFFF are invalid. On failure `cp` is U+FFFD and
// `len` is the length of the longest prefix that could have begun a valid
// sequence (at least 1): the span one replacement character stands for.
struct Utf8Step {
  char32_t cp;
  size_t len;
  bool ok;
};
Utf8Step decode_utf8(std::string_view s, size_t i);

bool is_valid_utf8(std::string_view s);

// Appends the code point `c` encoded as UTF-8.
void append_utf8(std::string& out, char32_t c);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The Unicode White_Space characters (tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t c);
// U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t c);

// The lines of program output or a file: split at "\n", each without one
// trailing "\r"; a final "\n" starts no empty line.
std::vector<std::string_view> lines(std::string_view s);

// Without Unicode white space at both ends (or only at the start / end).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
// An ASCII letter or digit, whatever the locale (std::isalnum follows the
// one the toolkit sets from the environment, where a single-byte locale
// counts bytes above 127 as letters).
constexpr bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The value of an environment variable when it is set and valid text.
std::optional<std::string> env_text(const char* name);

// Decodes the code point at `i` and moves `i` past it; an invalid sequence
// gives U+FFFD and moves one byte.
char32_t next_code_point(std::string_view s, size_t& i);

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view s, size_t n);
// The text when it has at most `limit` characters; else its first limit-1,
// cut back to the last space when at least half of them remain, without
// trailing white space and , ; : . -, followed by "…".
std::string truncate_at_word(std::string_view text, size_t limit);

// Every byte but RFC 3986's unreserved characters (letters, digits, "-",
// ".", "_", "~") as %XX with upper-case hex digits.
std::string percent_encode_unreserved(std::string_view bytes);

// True when any character is white space (Unicode) or a control character.
bool has_space_or_control(std::string_view s);
// True when any character is a control character.
bool has_control(std::string_view s);
// The text without its control characters.
std::string without_controls(std::string_view s);

}  // namespace ondrel::text

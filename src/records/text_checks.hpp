// Small checks of text that crosses into the core from outside.
#pragma once

#include <cstddef>
#include <string_view>

namespace ondrel::text {

// Unicode code points; a byte that is not valid UTF-8 counts as one.
std::size_t char_count(std::string_view s);

// Empty or Unicode white space only (a byte-order mark is not white space).
bool is_blank(std::string_view s);

// Holds a control character other than tab and line feed: U+0000-0008,
// U+000B-001F, U+007F-009F. Bytes that are not valid UTF-8 count as such too.
bool has_control_chars(std::string_view s);

// Holds a tab, a line feed or a carriage return.
bool has_tab_or_line_break(std::string_view s);

// Every byte is an ASCII letter or digit or one of `extra`.
bool ascii_word(std::string_view s, std::string_view extra);

}  // namespace ondrel::text

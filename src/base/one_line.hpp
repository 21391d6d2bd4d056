// Outside text measured and shown in one line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ondrel {

// Control characters (line breaks among them) dropped, broken UTF-8 shown as
// U+FFFD, trimmed, at most n characters.
std::string clip_one_line(std::string_view s, size_t n);

// How many characters (code points; a broken byte counts as one) a text has.
size_t code_point_count(std::string_view s);

}  // namespace ondrel

// Letters and numbers as Unicode's Alphabetic and Numeric properties take
// them: what the redaction passes judge words and paths by, and what tells
// a home folder inside a longer name from one standing on its own.
#pragma once

namespace ondrel::text {

// True for a character with the Alphabetic or the Numeric property.
bool is_alphabetic_or_numeric(char32_t c);

}  // namespace ondrel::text

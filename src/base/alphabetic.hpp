// Letters and numbers as Unicode's Alphabetic and Numeric properties take
// them, which the redaction passes judge words and paths by.
#pragma once

namespace ondrel::redact {

// True for a character with the Alphabetic or the Numeric property.
bool is_alphabetic_or_numeric(char32_t c);

}  // namespace ondrel::redact

// Lower case by the full Unicode mapping alone, whatever the locale (one
// character may become several; a capital sigma that ends a word becomes the
// final small sigma), for text compared or sorted without regard to case.
#pragma once

#include <string>
#include <string_view>

namespace ondrel::text {

// Text that is not valid UTF-8 is lower-cased in its ASCII letters only.
std::string unicode_lower(std::string_view s);
// The text with its first character upper-cased by the full Unicode mapping
// alone, whatever the locale ("ß" gives "SS", "i" gives "I"); a first
// character that is not valid UTF-8 stays as it is.
std::string unicode_upper_first(std::string_view s);

}  // namespace ondrel::text

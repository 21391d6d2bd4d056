// The rule for addresses that a tool's view inside the interface asks to
// open: ordinary public https pages only.
#pragma once

#include <string_view>

namespace ondrel {

bool view_link_allowed(std::string_view url);

// Whether `encoded` (the part after "xn--") is valid Punycode with at least
// one encoded digit after its last "-".
bool punycode_valid(std::string_view encoded);

}  // namespace ondrel

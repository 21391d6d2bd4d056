// The companion tool's doctor checks turned into findings for the person:
// which checks need attention, and each such check's short name, detail and
// advice with its actions, every text collapsed to single spaces and
// refused (never shortened) past its length limit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"

namespace ondrel::hygiene {

// The value's text with every run of white space made one space and the
// ends trimmed; none when it is not a string, comes out empty or is longer
// than `limit` characters.
std::optional<std::string> clean_text(const Json& value, size_t limit);
// White space collapsed as above, without a limit; may be empty.
std::string collapse_space(std::string_view text);

// Whether the doctor's check asks for the person's attention.
bool needs_attention(const Json& check);

// One advice action {label, changes, commands}, or none when malformed.
std::optional<Json> advice_action(const Json& element);

// The finding {name, detail, advice?} of a check; none without a string name.
std::optional<Json> finding_from_check(const Json& check);

}  // namespace ondrel::hygiene

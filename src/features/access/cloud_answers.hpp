// Small readers of the companion tool's cloud answers shared by the plan
// usage, the model catalog and the gateway key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "features/companion/client/local_read.hpp"

namespace ondrel {

// 9 to 2048 bytes, beginning "https://", without any white space.
bool is_plain_https_link(std::string_view text);

// Whether the text holds any Unicode white space character.
bool has_unicode_space(std::string_view text);

// The wall clock in microseconds since 1970 (0 before it).
int64_t wall_clock_us();

}  // namespace ondrel

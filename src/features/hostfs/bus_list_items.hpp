// The items of a host's `bus_lists` reply: one bus list document or error
// text per project root, the host's error texts cleaned for display.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel {

// A text from outside, cleaned for display: control characters dropped,
// white space trimmed, at most 240 characters.
std::string clean_outside_text(std::string_view text);

// One bus list document or error text per item of a `bus_lists` reply.
std::vector<std::expected<Json, std::string>> read_bus_list_items(const Json& items);

}  // namespace ondrel

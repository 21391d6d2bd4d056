// The companion tool's overall savings, as the evidence export writes them.
#pragma once

#include <expected>
#include <string>

#include "base/json_read.hpp"

namespace ondrel {

// The first JSON value `ondrel gain --json` prints (45 seconds at most), or
// the runner's error.
std::expected<Json, std::string> read_gain_summary();

}  // namespace ondrel

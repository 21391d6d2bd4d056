// The capture gate's one-line count of what a vault considered, captured
// and rejected, as the companion tool prints it.
#pragma once

#include <optional>
#include <string_view>

#include "base/json_read.hpp"

namespace ondrel {

// {considered, captured, rejected} from the capture gate's one-line text,
// or none when it does not carry both counts.
std::optional<Json> vault_capture_summary(std::string_view text);

}  // namespace ondrel

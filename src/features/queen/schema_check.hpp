// Checks a tool call's arguments against the tool's inputSchema: the JSON
// Schema subset the catalogue uses (type, possibly a list of types; enum;
// properties; required; items; anyOf).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel {

// Why `value` does not fit `schema`, as a sentence naming the first place
// that does not fit; nothing when it fits.
std::optional<std::string> schema_mismatch(const Json& schema, const Json& value);

}  // namespace ondrel

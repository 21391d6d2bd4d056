// Which version of the companion tool runs here and what its self-update
// holds (the copy kept for a roll back, the pin, automatic updates), merged
// with the last health report's version and the version pinned from here.
#pragma once

#include <optional>
#include <string>

#include "base/json_read.hpp"

namespace ondrel::hygiene {

// A version as the tool writes it: the value, or its `version` member when
// it is an object; trimmed, leading "v" letters dropped, 1 to 40 characters
// of letters, digits, "+", "-" and "." beginning with a digit.
std::optional<std::string> version_text(const Json& value);

// The version noted in the pinned-version file of the recorded data folder,
// when it is one version triple.
std::optional<std::string> pinned_here();

// The update state document from the tool's "update.status" query record;
// `report_version` is the last health report's `version` when a string.
Json update_state(const Json& record, const std::optional<std::string>& report_version,
                  const std::optional<std::string>& pin);

// The update state document of this computer; never fails.
Json read_update_status();

}  // namespace ondrel::hygiene

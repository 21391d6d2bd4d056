// The companion tool's security and usage-data status, asked as local-read
// queries (through its service when offered, else its command line).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/json_read.hpp"

namespace ondrel::hygiene {

// The command words of a dotted query name and " --json": "security.status"
// gives "security status --json".
std::string status_fallback_words(std::string_view name);

// The answer record {state, via, doc|why} of one status query, run with the
// home folder as its project root; never fails.
Json query_ondrel_status(std::string_view name);

// {security, telemetry}, the two queries run side by side.
std::expected<Json, std::string> read_posture();

}  // namespace ondrel::hygiene

// A session's recorded activity, read from the companion tool (its service
// or its command line here, its command line on a host) for the replay
// sheet and the time report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel::session_data {

inline constexpr int kActivityLimit = 1000;

// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":", "_", not
// beginning with "-".
bool activity_session_id_ok(std::string_view id);
// An ISO UTC time of 20 to 30 bytes ending in "Z".
bool activity_since_ok(std::string_view since);
bool activity_kind_ok(std::string_view kind);

// "activity", "list", "--json", "--session", id, "--limit", limit.
std::vector<std::string> activity_cli_args(const std::string& id, int limit);
// The first keys of an answer from the tool's printed output.
Json read_activity_answer(bool succeeded, std::string_view out, std::string_view err);

Json read_session_activity(const std::optional<std::string>& host, const std::string& cwd, const std::string& id,
                           const std::optional<std::string>& since, const std::vector<std::string>& kinds);

}  // namespace ondrel::session_data

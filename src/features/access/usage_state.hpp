// The plan usage record: what the team's plan allows and what is used of it,
// read from the companion service (else its command line), checked and
// normalised into one JSON object that never reports a failure as data; and
// the minute-long cache of the last good record for the connected account.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/json_read.hpp"

namespace ondrel {

// The record from the printed text of an answer (service body or tool output).
Json parse_cloud_usage(std::string_view text);
// Whether a top-up link points at one of the team's cloud hosts.
bool is_top_up_link(std::string_view trimmed);

// Service route "cloud.usage", else "ondrel cloud usage --json". Blocking.
Json cloud_usage_read();

struct WatchedUsage {
  Json record;
  bool cacheable = false;
  uint64_t generation = 0;
};
// The usage read with the account generation checked around it.
WatchedUsage read_usage_watched(Json (*read)() = cloud_usage_read);
// The last good record of this account when younger than a minute, unless
// `force`; otherwise a fresh read, kept when its `ok` is true. Blocking.
Json cached_cloud_usage(bool force);
// The command's answer: the record without `gateway_base_url`.
Json cloud_usage_answer(bool force);

// Drops the kept record.
void clear_usage_cache();

}  // namespace ondrel

// Presence records: the workers and people the team's cloud has seen
// lately, read from the companion tool's "cloud.presence" document, merged
// across machines and ordered newest first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"

namespace ondrel {

// One entry of the document's "workers" as the interface's record, or none
// when it lacks a worker id, a state or a readable last_seen.
std::optional<Json> read_presence_record(const Json& entry);

// {ok, workers, reason} of a whole document; none when it is neither a
// presence document nor an error document.
std::optional<Json> read_presence_doc(const Json& doc);

Json make_presence_answer(Json workers, std::optional<std::string> reason);

// Milliseconds since 1970 of an RFC 3339 date-time with a zone; none when
// the text is not one.
std::optional<int64_t> parse_last_seen_millis(std::string_view text);

// "ws12.lan." -> "ws12"; addresses and names with white space stay whole.
std::string short_machine_name(std::string_view text);

// Merges a host's records into `list`: one record per worker id, the newer
// one kept (on a tie the one that brings a display name).
void merge_host_workers(Json& list, const Json& host_workers);

// Newer last_seen first; records without one after; then worker id.
bool presence_order(const Json& a, const Json& b);

}  // namespace ondrel

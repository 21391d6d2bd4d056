// The needs-you list: questions and decisions waiting for the person, read
// from "riduzarador-ivuvur/state/needs-you.json" in the home folder here and
// on each connected host (an outside integration service keeps that file;
// this program never writes it), each item reduced to one record with
// bounded texts, plus a reason for every source that could not be read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_read.hpp"
#include "base/one_line.hpp"

namespace ondrel::needs_you {

inline constexpr size_t kFileCap = 524288;
inline constexpr size_t kMaxItems = 200;
inline constexpr std::string_view kRelPath = "riduzarador-ivuvur/state/needs-you.json";

// One line of outside text (the base helper, named here for its callers).
using ondrel::clip_one_line;

enum class Skip { drop, unknown };

// One raw element as an item (without "host"), or why it is not listed.
std::variant<Json, Skip> needs_you_item(const Json& raw);

// Parses one file's text and appends its items (each with "host" last) to
// `items`, recording at most one reason under `key`.
void needs_you_add_source(Json& items, Json& reasons, const std::optional<std::string>& host, const std::string& key,
                          std::string_view text);

// {"ok", "items", "reasons"} for this computer and the hosts given.
Json needs_you_collect(const std::vector<std::string>& hosts);

}  // namespace ondrel::needs_you

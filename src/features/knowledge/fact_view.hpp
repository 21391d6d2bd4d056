// A knowledge fact of the companion tool, read in its two shapes (an item
// of a "knowledge.list" answer and an element of the full export), mapped
// to the one display record the interface shows: its text without the fence
// around another party's data, a status with the reason, and a short source.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"

namespace ondrel::knowledge {

// The longest fact text shown, in characters.
inline constexpr size_t kFactTextLimit = 600;

// The text without the "<<foreign-data" … "<<end-foreign-data" fence (and
// its notice line); a text with no complete fence comes back trimmed.
std::string strip_foreign_fence(std::string_view text);
// White-space runs made one space; over `limit` characters cut to
// limit − 1 characters and "…".
std::string collapse_and_clip(std::string_view text, size_t limit);
// A provider origin, or a derived one whose sources are all grounded.
bool origin_is_grounded(const Json& origin);

// {text, category, key, status, reason, source, source_kind, updated, auto},
// or none when the fact has no text to show.
std::optional<Json> fact_view_from_list_item(const Json& fact);
std::optional<Json> fact_view_from_export(const Json& fact);

// The member as a trimmed text; none when missing, not a text or blank.
std::optional<std::string> text_member(const Json& object, const char* key);

}  // namespace ondrel::knowledge

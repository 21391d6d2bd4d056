// One shared or local task as the companion tool reports it, made into the
// fixed record the interface reads: every member present, every text one
// bounded line, every list bounded. Also the one-line clipping that task
// answers use for texts of other programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "base/one_line.hpp"

namespace ondrel {

// clip_one_line(text, 120) of a JSON text; none for another value or an
// empty result.
std::optional<std::string> clip_one_line_fixed(const Json& value);

// The label of a person or agent (a text, or an object's label, name, kind
// or agent), at most 120 characters; none when there is none.
std::optional<std::string> actor_label(const Json* value);

// The task record, or none when the entry has no non-negative integer
// "number".
std::optional<Json> cloud_task_view(const Json& entry);
// The views of an array's entries, those without a number left out.
Json cloud_task_views(const Json& entries);

// A JSON number written as a non-negative whole number.
std::optional<uint64_t> non_negative_integer(const Json& v);
// A JSON number whose value is a non-negative whole number below 2^64 (a
// task's number, a count).
std::optional<uint64_t> whole_number(const Json& v);

}  // namespace ondrel

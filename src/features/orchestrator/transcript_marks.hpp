// Tests on the lines of an agent's transcript: what the person wrote apart
// from what the application injected, replies that ask the person, and the
// hand-off an agent writes with the companion tool's confirmation. Pure
// functions; none keeps state or fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"

namespace ondrel {

enum class UpdateKind { none, update, tick };

std::string_view strip_pasted_content(std::string_view text);
UpdateKind update_kind(std::string_view text);
bool written_by_person(std::string_view text);
bool is_wake_while_asking(std::string_view text);
bool is_list_item(std::string_view line);
bool asks_the_person(std::string_view text);
bool is_handoff_mark(const Json& item, std::string_view conv);
bool is_save_confirmation(std::string_view text);
std::optional<std::string> first_text(const Json& content);

}  // namespace ondrel

// The team's members from the companion daemon's route, else its command
// line: read defensively (a few fields, cleaned and bounded), with only the
// person's own e-mail address passed on, cached per account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"

namespace ondrel {

inline constexpr size_t kMembersMax = 200;
inline constexpr size_t kMemberTextMax = 120;

Json members_list();
Json read_members_answer(std::string_view text);
std::optional<Json> member_entry(const Json& entry, size_t index, std::optional<size_t> own_index);
// Seconds an answer is served from the cache after `failures` failed
// answers in a row.
uint64_t members_cache_ttl(const Json& answer, uint32_t failures);
void reset_members_cache_for_tests();

}  // namespace ondrel

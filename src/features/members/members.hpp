// The team's members from the companion daemon's route, else its command
// line: read defensively (a few fields, cleaned and bounded), with only the
// person's own e-mail address passed on, cached per account.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

inline constexpr size_t kMembersMax = 200;
inline constexpr size_t kMemberTextMax = 120;

// One member: the name falls back to the e-mail address, which only the
// person's own entry carries.
struct TeamMember {
  std::string id;
  std::optional<std::string> name;
  bool you = false;
  std::optional<std::string> email, role;
  std::optional<uint64_t> instances_connected;

  static constexpr std::string_view record_name = "TeamMember";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    using M = TeamMember;
    constexpr Omit n = Omit::when_none;
    return std::tuple{required("id", &M::id),     required("name", &M::name),
                      required("you", &M::you),   field("email", &M::email, n),
                      field("role", &M::role, n), field("instances_connected", &M::instances_connected, n)};
  }
};
// The list, or why there is none: a code (null when the service gave no
// list without saying why) and, for the service's own refusal, its sentence.
struct MembersAnswer {
  bool ok = false;
  bool available = false;
  std::optional<std::optional<std::string>> code;
  std::optional<std::string> error;
  std::vector<TeamMember> members;

  static constexpr std::string_view record_name = "MembersAnswer";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    using A = MembersAnswer;
    constexpr Omit n = Omit::when_none;
    return std::tuple{required("ok", &A::ok), required("available", &A::available), field("code", &A::code, n),
                      field("error", &A::error, n), required("members", &A::members)};
  }
};

MembersAnswer members_list_record();
// The same as JSON.
Json members_list();
MembersAnswer members_answer_record(std::string_view text);
// The same as JSON.
Json read_members_answer(std::string_view text);
std::optional<TeamMember> member_record(const Json& entry, size_t index, std::optional<size_t> own_index);
// The same as JSON.
std::optional<Json> member_entry(const Json& entry, size_t index, std::optional<size_t> own_index);
// Seconds an answer is served from the cache after `failures` failed
// answers in a row.
uint64_t members_cache_ttl(const MembersAnswer& answer, uint32_t failures);
void reset_members_cache_for_tests();

}  // namespace ondrel

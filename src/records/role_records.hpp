// Roles, their rights profiles and the role registry (roles.json and the
// `registry` argument of `roles_save`).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/record.hpp"

namespace ondrel {

// Whose model account a role uses.
enum class ModelSource { own, ondrel };

template <>
struct CaseTexts<ModelSource> {
  // The texts stand in the order of the enumerators: `own` first, `ondrel` second. A new
  // enumerator needs its text at the same position and a larger array size.
  static constexpr std::array<std::string_view, 2> texts{"own", "ondrel"};
};

// A role's rights.
struct Profile {
  // A default-built profile has empty lists, every flag false and availability "now".
  std::vector<std::string> stages;
  std::string delivers;
  std::vector<std::string> read;
  std::vector<std::string> write;
  std::vector<std::string> deny_write;
  bool may_stop = false;
  bool outside_development = false;
  bool needs_person_to_publish = false;
  bool deletes_by_rule_only = false;
  // Optional, so that no value at all stays distinct from an empty string.
  std::optional<std::string> write_until;
  std::string availability = "now";

  static constexpr std::string_view record_name = "Profile";
  // Zero fits a record in which no field is marked required.
  static constexpr std::size_t array_min = 0;
  // Ties each JSON key to its member and its omission rule. A member added above needs an entry
  // here as well. Three of the flags carry `Omit::when_false`, but `may_stop` does not, so the
  // flags are not all treated alike.
  static constexpr auto fields() {
    return std::tuple{field("stages", &Profile::stages),
                      field("delivers", &Profile::delivers),
                      field("read", &Profile::read),
                      field("write", &Profile::write),
                      field("deny_write", &Profile::deny_write),
                      field("may_stop", &Profile::may_stop),
                      field("outside_development", &Profile::outside_development, Omit::when_false),
                      field("needs_person_to_publish", &Profile::needs_person_to_publish, Omit::when_false),
                      field("deletes_by_rule_only", &Profile::deletes_by_rule_only, Omit::when_false),
                      field("write_until", &Profile::write_until, Omit::when_none),
                      field("availability", &Profile::availability)};
  }
};

// A view of a literal, so it costs no allocation and stays valid for the whole run.
inline constexpr std::string_view kDefaultPermissionMode = "default";

struct Role {
  std::string id;
  std::string name;
  std::string skill;
  std::string model;
  std::string effort;
  // Braces are needed: the `std::string` constructor that takes a string view is explicit, so
  // initialising with `=` would not compile.
  std::string permission{kDefaultPermissionMode};
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<std::string> skills;
  std::vector<std::string> rules;
  bool cloud = false;
  // No profile is a different state from a profile with default values; check for a value before
  // reading the rights.
  std::optional<Profile> profile;
  std::optional<std::string> agent;
  // Unset is a third state beside `own` and `ondrel`, so code that reads it must handle all three.
  std::optional<ModelSource> source;
  bool needs_shell = false;

  static constexpr std::string_view record_name = "Role";
  static constexpr std::size_t array_min = 2;
  // Only `id` and `name` are required, and they lead the tuple, in line with an `array_min` of 2.
  // Keep them first when adding fields.
  static constexpr auto fields() {
    return std::tuple{required("id", &Role::id),
                      required("name", &Role::name),
                      field("skill", &Role::skill),
                      field("model", &Role::model),
                      field("effort", &Role::effort),
                      field("permission", &Role::permission),
                      field("allow", &Role::allow),
                      field("deny", &Role::deny),
                      field("skills", &Role::skills),
                      field("rules", &Role::rules),
                      field("cloud", &Role::cloud),
                      field("profile", &Role::profile, Omit::when_none),
                      field("agent", &Role::agent, Omit::when_none),
                      field("source", &Role::source, Omit::when_none),
                      field("needs_shell", &Role::needs_shell, Omit::when_false)};
  }
};

// The role registry (its JSON name is `Registry`, like the hosts registry).
struct RoleRegistry {
  std::vector<Role> roles;
  uint32_t limit = 6;
  uint32_t version = 0;
  // Both this flag and the next start as true, and their entries below have no `Omit::when_false`:
  // a false left out of the output could not be told from the default.
  bool enforce_rights = true;
  bool share_builds = true;

  static constexpr std::string_view record_name = "Registry";
  static constexpr std::size_t array_min = 1;
  // `roles` is the one required entry and comes first; the other four members have defaults above.
  static constexpr auto fields() {
    return std::tuple{required("roles", &RoleRegistry::roles), field("limit", &RoleRegistry::limit),
                      field("version", &RoleRegistry::version), field("enforce_rights", &RoleRegistry::enforce_rights),
                      field("share_builds", &RoleRegistry::share_builds)};
  }
};

}  // namespace ondrel

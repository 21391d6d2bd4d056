// The role registry: the built-in roles, roles.json in the data folder (read
// with the upgrade of older stored roles, validated before every save) and
// the commands roles_load, roles_save and roles_reset.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/role_records.hpp"

namespace ondrel {

class Dispatcher;

inline constexpr uint32_t kRolesSchemaVersion = 6;
inline constexpr size_t kMaxRoles = 40;

// The coordination rule every built-in role but `check` carries, and the
// short form earlier versions stored (recognised, never written).
extern const std::string_view kBusRule;
extern const std::string_view kShortBusRule;

// The sixteen built-in roles, built afresh on every call.
RoleRegistry default_roles_registry();

// The name, skill and rules an earlier version wrote for a built-in role of
// that id (exact, case-sensitive), or none.
struct EarlierRoleTexts {
  std::string name;
  std::string skill;
  std::vector<std::string> rules;
};
std::optional<EarlierRoleTexts> earlier_builtin_texts(std::string_view id);

// The rules with every short bus rule replaced by the full one.
std::vector<std::string> upgrade_bus_rule(const std::vector<std::string>& rules);

// One stored role brought up to the current built-in set. `recognised` is
// true when it was taken up as one of the built-in roles.
struct UpgradedRole {
  Role role;
  bool recognised = false;
};
UpgradedRole upgrade_loaded_role(Role role, const std::vector<std::string>& stored_ids,
                                 const std::vector<Role>& defaults);

// True when the text is none of the 19 path classes.
bool is_unknown_path_class(std::string_view text);

// The registry normalised (trimmed texts, agent ids, default permission,
// clean lists, limit in range), or the sentence of the first broken rule.
std::expected<RoleRegistry, std::string> validate_roles_registry(RoleRegistry registry);

// roles.json of the data folder, upgraded to the current schema; the
// built-in registry when the file is missing, unreadable or not valid. A
// file that does not read or validate is set aside as "roles.json.damaged",
// so saving the built-ins cannot overwrite it.
RoleRegistry load_roles_registry(const std::filesystem::path& data_dir);

// Validates and writes roles.json whole; the registry as written, or the
// rule's sentence or the system's error text.
std::expected<RoleRegistry, std::string> save_roles_registry(const std::filesystem::path& data_dir,
                                                             RoleRegistry registry);

}  // namespace ondrel

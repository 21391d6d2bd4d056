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
// built-in registry when the file is missing, unreadable or not valid. The
// file itself is never changed here: an upgrade reaches it only by a save.
RoleRegistry load_roles_registry(const std::filesystem::path& data_dir);

// ---- role lookup

// The role id an earlier id now goes by (coder, reviewer, docs, release);
// every other text is its own alias. Exact and case-sensitive.
std::string_view role_profile_alias(std::string_view text);

// The role of the stored registry (the built-ins when there is none) whose
// id is the name, else whose id is the name's alias; none otherwise. No
// trimming and no case folding.
std::optional<Role> find_role(const std::filesystem::path& data_dir, std::string_view name);

// The role whose rights a session launch must enforce: a worker profile of
// the registry while "enforce_rights" is on, never for the Orchestrator; none
// without a role name.
std::optional<Role> apply_role_to_launch(const std::filesystem::path& data_dir, bool queen,
                                         const std::optional<std::string>& name);

// True for a role with a profile whose id (by its alias) is one of the 13
// worker profiles.
bool is_worker_profile(const Role& role);

// The copy of a role one session launch uses, with the session's model
// choice. A role whose models Ondrel provides either keeps its own model
// (the choice is dropped) or gives way to the choice.
struct SessionRole {
  Role role;
  std::optional<std::string> model_choice;
};
SessionRole role_for_session(const Role& role, std::optional<std::string> model_choice, bool keep_role_model);

// Validates and writes roles.json whole; the registry as written, or the
// rule's sentence or the system's error text.
std::expected<RoleRegistry, std::string> save_roles_registry(const std::filesystem::path& data_dir,
                                                             RoleRegistry registry);

// Why a session in the role `name`, whose model comes from Ondrel, does not
// start: the reason in brackets (when one is given), and the remedy in Settings › Roles
// (`offered`: its model is one Ondrel offers, so one of the subscription's
// models also does).
std::string role_ondrel_refusal(std::string_view name, std::string_view reason, bool offered);

}  // namespace ondrel

// The identity and role a session's program gets in its environment, and
// the sessions' display names that the interface sets before each start.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env_pairs.hpp"

namespace ondrel {

// 1 to 128 ASCII letters, digits, "-", ".", ":" or "_": an id the companion
// tool can attribute tool calls and tokens to.
bool is_identity_session_id(std::string_view id);

// ONDREL_SESSION_ID, then ONDREL_SESSION_NAME when a name is stored for the
// id; no pairs for an id that breaks the rule.
EnvPairs session_identity_env(std::string_view id);

// Stores the trimmed name (1 to 128 characters, no control character) for
// the id; any other name, or an id that breaks the rule, removes the stored
// name instead.
void set_session_name(std::string_view id, std::string_view name);
// A copy of the stored name.
std::optional<std::string> session_display_name(std::string_view id);

struct RoleEnvResult {
  EnvPairs env;
  std::vector<std::string> created_markers;  // the ".ondrel.toml" files made
  std::optional<std::string> project_root;
};

// ONDREL_AGENT_ROLE ("queen" for the Orchestrator, the role when it is a valid,
// unreserved name, else "worker"), ONDREL_ROLE "coder" for all but the
// Orchestrator, and ONDREL_PROJECT_ROOT when the folder belongs to a project (a
// linked worktree gives its main checkout). With the companion tool present
// an unmarked project folder gets its marker. Blocking.
RoleEnvResult session_role_env(const std::optional<std::string>& folder, const std::optional<std::string>& role,
                               bool queen);

}  // namespace ondrel

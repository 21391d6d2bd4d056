// The identity and role a session's program gets in its environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// 1 to 128 ASCII letters, digits, "-", "_" or ".".
bool is_identity_session_id(std::string_view id);

// ONDREL_SESSION_ID (and ONDREL_SESSION_NAME once the interface can name
// sessions); no pairs for an id that breaks the rule.
EnvPairs session_identity_env(std::string_view id);

// The role variables of a session started in a terminal: ONDREL_AGENT_ROLE
// ("queen" for the Rovur, the role when it is a valid, unreserved name,
// else "worker"), ONDREL_ROLE "coder" for all but the Rovur, and
// ONDREL_PROJECT_ROOT when the folder lies in a repository. Blocking.
EnvPairs session_role_env(const std::optional<std::string>& folder, const std::optional<std::string>& role,
                          bool queen);

// Sets each new pair into the list: a name already there takes the new
// value in place, other pairs are appended in their order.
void merge_env_vars(EnvPairs& list, const EnvPairs& add);

}  // namespace ondrel

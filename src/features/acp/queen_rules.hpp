// The Orchestrator's rules for her own sessions, set at start, and the checks
// made with them: the commands refused in her sessions and the writes that
// would give her folder a project identity.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel::acp {

// The Orchestrator's rules for her own sessions. The defaults treat every session
// as not hers: nothing is approved at once, nothing is refused.
struct QueenRules {
  std::function<std::optional<std::string>(const std::string& ws_session, const Json& params)> permission;
  std::function<bool(const std::string& ws_session)> is_queen;
  std::function<std::optional<std::string>(const std::string& ws_session, const std::vector<std::string>& words)>
      command_check;
};
void set_queen_rules(QueenRules rules);
// The rules last set (the defaults before any).
QueenRules queen_rules();

// Where a write to `path` from `base` lands: joined, normalised by its
// components, and its longest existing leading part made canonical.
std::string resolve_path(const std::string& base, const std::string& path);
// The path a write of `path` from the session folder lands on, as the
// Orchestrator's write check sees it.
std::string checked_write_path(const std::string& folder, const std::string& path);
// None, or the Orchestrator's refusal of a command run in her session.
std::optional<std::string> queen_command_refusal(const std::string& ws_session, const std::vector<std::string>& words);
// None (allowed) or the refusal of a write that would give the Orchestrator's
// folder a project identity.
std::optional<std::string> queen_write_check(const std::string& ws_session, const std::string& folder,
                                             const std::string& path);

}  // namespace ondrel::acp

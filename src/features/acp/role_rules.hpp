// Holding an ACP agent to a session's role: the whole kinds of tool calls it
// rejects when the agent asks for approval and whether it never edits files,
// or a sentence that says why this agent cannot take the role.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_read.hpp"
#include "features/acp/acp_session.hpp"
#include "features/agents/agent_profiles.hpp"
#include "records/role_records.hpp"

namespace ondrel::acp {

// The rules for the role text (none or blank: empty rules), or the refusal.
std::expected<RolePolicy, std::string> agent_role_rules(const std::filesystem::path& data_dir,
                                                        const AgentProfile& profile,
                                                        const std::optional<std::string>& role);
// The rules of one role as found (the mapping of its denied tools, its notes).
RolePolicy rules_of_role(const Role& role);

// One sentence: what the rules reject, the mode applied, what is not applied.
std::string explain_permission_mode(const RolePolicy& rules, const std::optional<std::string>& mode);

// The rules as the JSON object a start request carries, and back.
Json rules_json(const RolePolicy& rules);
RolePolicy role_policy_from_rules(const Json& rules);

}  // namespace ondrel::acp

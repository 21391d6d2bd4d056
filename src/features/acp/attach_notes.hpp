// What the "Attached" panel says of an ACP session: whether the agent gets
// the companion tool's MCP server, whether its file and terminal calls go
// through the companion tool, which hooks and governor it has, and how its
// provider key travels.
#pragma once

#include <optional>
#include <string>

#include "features/attach/attach_types.hpp"

namespace ondrel::acp {

struct KeyRoute {
  std::string provider;
  bool via_proxy = false;
};

AttachPlan acp_attach_plan(const std::string& agent_id, const std::string& session_id, bool takes_mcp,
                           bool ondrel_found, const std::optional<KeyRoute>& key_route, bool client_calls);

// Fills the hooks and governor lines from the profile's hook kind and set-up
// key and what the companion tool last reported for the agent's hooks.
void acp_hook_notes(AttachPlan& plan, const std::string& agent_name, const std::string& hook_kind,
                    const std::optional<std::string>& setup_key, const std::optional<std::string>& reported);

}  // namespace ondrel::acp

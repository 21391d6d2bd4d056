// The one record the interface gets for every bus message, built from the
// companion's listed shape (its bus lists) or from the stored shape of its
// registry file, and the rule that turns a message's task action into the
// buttons it may carry.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json_read.hpp"

namespace ondrel::bus {

// Bus agent id to the id of the application session that runs the agent.
using AgentSessions = std::map<std::string, std::string>;

// {task, actions} for the senders "local-tasks" and "cloud", else null.
Json bus_task_action(std::string_view sender, const Json& raw);
// A message of a bus list as the sixteen-key record.
Json bus_message_fields(const Json& message, const AgentSessions& sessions);
// A message of the registry's scratchpad as the same record.
Json bus_message_from_scratchpad(const Json& message, const AgentSessions& sessions);

}  // namespace ondrel::bus

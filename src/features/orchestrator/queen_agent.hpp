// What is particular to the Orchestrator on an agent that speaks the Agent Client
// Protocol: her MCP server (this executable's `mcp` mode with her own
// configuration), the automatic answer to permission requests for her own
// tools, the check that keeps her folder free of a project identity, the
// gate that puts her acting tool calls before the person, and her
// registration as the Orchestrator as her conversation starts and ends.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/agents/drivers.hpp"
#include "features/agents/queen_agents.hpp"

namespace ondrel {

class AppHandle;

// {name "cloud", command this executable, args "mcp", "--config", the
// session's own configuration}, or the sentence that stops the start.
std::expected<McpServerSpec, Failure> queen_mcp_server(const std::string& session);

// The optionId that allows the request at once (a call of one of her own
// tools), or none.
std::optional<std::string> queen_acp_permission(const std::string& session, const Json& params);
// The refusal of a command run in her session, or none.
std::optional<std::string> queen_command_check(const std::string& session, const std::vector<std::string>& words);

// How the gate reaches the page; the application's are the event and the
// "queen-permit" round trip.
struct QueenGateIo {
  std::function<void(const Json& envelope)> emit_agent_event;
  std::function<std::expected<Json, std::string>(const Json& payload)> ask_permit;
  std::chrono::milliseconds wait{std::chrono::seconds(540)};
};
// None: the call goes on; else the sentence it is answered with.
std::optional<std::string> queen_agent_tool_call(const std::string& session, const std::string& tool, const Json& args,
                                                 const QueenGateIo& io);
// The card's detail: the named string arguments, first lines, 200
// characters each, joined by " · ".
std::string gate_summary(const Json& args);

// The registration that follows a start, a failed start and an end.
void queen_session_registration(const std::string& session, QueenSessionEvent event, bool queen);

}  // namespace ondrel

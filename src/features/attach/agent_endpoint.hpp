// The agent endpoint: the token of the loopback path "/agent/<token>", kept
// in "agent-token", and "agent-endpoint.json", which tells processes on this
// computer where the running application listens for agents.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.hpp"

namespace ondrel {

// Reads the token, or makes and writes a new one when the file is missing
// or does not hold one.
std::expected<std::string, Failure> agent_token(const std::filesystem::path& data);

// Writes {"port","path","pid"} as compact JSON to "agent-endpoint.json"
// (0600), replacing the file whole.
std::expected<void, Failure> write_agent_endpoint(const std::filesystem::path& data, uint16_t port,
                                                  std::string_view agent_token);

struct AgentEndpoint {
  std::string path;
  uint16_t port = 0;
  // Sent with every request, in this order.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Where to reach the running application: from "agent-endpoint.json" in
// `data`, or from the "cloud" server of an MCP configuration file.
// "agent-endpoint.json" gives none only when it cannot be read or parsed: a
// "port" that is no non-negative integer reads as 0, a larger one by its low
// 16 bits, and a missing "path" as empty. The configuration gives none when
// its url is not "http://127.0.0.1:" with a port of 0 to 65535 and a path.
std::optional<AgentEndpoint> read_agent_endpoint(const std::filesystem::path& data);
std::optional<AgentEndpoint> read_agent_endpoint_config(const std::filesystem::path& mcp_config);

// ONDREL_CLOUD_LEAD as given (untrimmed) when it is set, valid text and not
// blank.
std::optional<std::string> cloud_lead_from_env();

}  // namespace ondrel

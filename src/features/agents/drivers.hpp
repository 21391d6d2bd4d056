// The driver objects compiled into this build and the agent sessions they
// run: a driver starts and steers sessions of one kind (the Agent Client
// Protocol, Claude Code's stream mode); the registries map a driver name to
// its object and a running session to its driver.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "features/agents/agent_profiles.hpp"

namespace ondrel {

// The stdio form of an MCP server handed to an agent when it opens its
// conversation.
struct McpServerSpec {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

// What agent_start hands to a driver's start. `rules` is the role's rules as
// the role check resolved them (a JSON object; empty for the Orchestrator).
struct AgentStartRequest {
  std::string session_id;
  std::string folder;
  std::optional<std::string> resume_id;
  std::optional<std::string> prompt;  // only when the first message goes with the start
  std::vector<std::string> files;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<McpServerSpec> mcp_servers;
  AgentProfile profile;
  nlohmann::ordered_json rules = nlohmann::ordered_json::object();
};

struct AgentStartResult {
  std::optional<std::uint32_t> pid;
  std::optional<std::string> agent_session_id;

  static constexpr std::string_view record_name = "AgentStartResult";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("pid", &AgentStartResult::pid),
                      required("agent_session_id", &AgentStartResult::agent_session_id)};
  }
};

// A driver that runs sessions of one kind. One shared, thread-safe object per
// kind; every operation but name() may block and runs on the blocking pool.
// Each answers nothing or one error sentence (a prompt's with a code where
// the page branches on it: busy while the last turn runs).
class AgentDriver {
 public:
  virtual ~AgentDriver() = default;
  virtual std::string name() const = 0;
  virtual std::expected<AgentStartResult, std::string> start(const AgentStartRequest& request) = 0;
  virtual std::expected<void, Failure> prompt(const std::string& session_id, const std::string& text,
                                              const std::vector<std::string>& files) = 0;
  virtual std::expected<void, std::string> respond(const std::string& session_id, const std::string& request_id,
                                                   const std::string& option_id) = 0;
  virtual std::expected<void, std::string> cancel(const std::string& session_id) = 0;
  virtual std::expected<void, std::string> set_mode(const std::string& session_id, const std::string& mode) = 0;
  virtual void stop(const std::string& session_id) = 0;
};

// Puts the driver under the name it reports, replacing an earlier one.
void register_agent_driver(std::shared_ptr<AgentDriver> driver);
// The registered driver, or "The <name> driver is not available in this build.".
std::expected<std::shared_ptr<AgentDriver>, std::string> find_agent_driver(std::string_view name);

// The running agent sessions: session id to the name of the driver that runs
// it. A session counts as running for the prompt, answer, cancel and stop
// commands exactly while it is here.
void remember_session_driver(const std::string& session_id, const std::string& driver_name);
void remove_agent_session(const std::string& session_id);
// Takes the session out and answers the name of the driver it ran under;
// none when it was not running.
std::optional<std::string> take_agent_session(const std::string& session_id);
// The session's driver, or "This session's agent is not running.".
std::expected<std::shared_ptr<AgentDriver>, std::string> running_agent_driver(const std::string& session_id);

}  // namespace ondrel

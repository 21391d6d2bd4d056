// The driver for agent programs that speak the Agent Client Protocol over
// their standard input and output: it starts the program with a cleaned
// environment and its MCP servers, initialises it, opens (or continues) a
// session, runs prompt turns, cancels, changes modes and stops.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "features/acp/acp_session.hpp"
#include "features/agents/drivers.hpp"

namespace ondrel::acp {

struct AcpStartRequest {
  std::string ws_session;
  std::string agent;
  std::string agent_name;
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env_first;
  std::vector<std::pair<std::string, std::string>> env_second;
  std::optional<std::string> bridge_package;
  std::string cwd;
  std::vector<std::string> files;
  std::vector<McpServerSpec> mcp_servers;
  RolePolicy role_policy;
  std::optional<std::string> resume_id;
  std::optional<std::string> prompt;
};

struct AcpStarted {
  std::string agent_session_id;
  uint32_t pid = 0;
};

// The driver's start request from agent_start's: the profile's program,
// ACP arguments and bridge package, the role's rules as a policy.
AcpStartRequest acp_request_from(const AgentStartRequest& request);

// Where events go: set once at start-up; tests set their own.
void set_acp_event_sink(EventSink sink);

std::expected<AcpStarted, std::string> acp_start(const AcpStartRequest& request);
void acp_stop(const std::string& ws_session);
// Fails with busy while the last turn runs.
std::expected<void, Failure> acp_prompt(const std::string& ws_session, const std::string& text,
                                        const std::vector<std::string>& files);
std::expected<void, Failure> acp_cancel(const std::string& ws_session);
std::expected<void, std::string> acp_driver_set_mode(const std::string& ws_session, const std::string& mode_id);
std::expected<void, std::string> acp_respond(const std::string& ws_session, const std::string& request_id,
                                             const std::string& option_id);
// Applies a role's policy to a running session: a read-only role moves the
// agent into its own read-only mode (and a later editing role back).
void acp_set_mode(AcpSession& session, const RolePolicy& policy);
// Answers every agent request that waits for the person as cancelled.
void cancel_pending_requests(AcpSession& session);

// The environment the agent starts with: removals, then settings in order.
// The agent gets what the person's login shell exports (a key set in
// ~/.bash_profile included), as it would when started from their terminal.
struct AgentEnvironment {
  std::vector<std::string> unset;
  std::vector<std::pair<std::string, std::string>> set;
};
AgentEnvironment agent_environment(const std::vector<std::string>& inherited_names,
                                   const std::map<std::string, std::string>& login_env, const std::string& ws_session,
                                   const std::vector<std::pair<std::string, std::string>>& first,
                                   const std::vector<std::pair<std::string, std::string>>& second);

// The request's servers with bare commands resolved, followed by the
// application's own servers whose names are not taken; the "ondrel" server
// gains ONDREL_PROJECT_ROOT when it lacks one and a root is known.
std::vector<McpServerSpec> session_mcp_servers(std::vector<McpServerSpec> servers,
                                               const std::optional<std::string>& companion,
                                               const std::optional<std::string>& own_executable,
                                               const std::optional<std::string>& project_root,
                                               const std::optional<std::string>& search_path);

// Seam for the caller registry: forget the caller tokens a session holds
// for its agent's process when the session stops. The default does nothing.
void set_process_token_revoker(std::function<void(const std::string& ws_session, uint32_t pid)> revoke);

// The command (program and arguments) of an installed, ready bridge
// package; the default is the bridge folder's own check (tests set theirs).
void set_bridge_command_finder(
    std::function<std::optional<std::pair<std::string, std::vector<std::string>>>(const std::string& package)> find);

class AcpDriver final : public AgentDriver {
 public:
  std::string name() const override { return "acp"; }
  std::expected<AgentStartResult, std::string> start(const AgentStartRequest& request) override;
  std::expected<void, Failure> prompt(const std::string& session_id, const std::string& text,
                                      const std::vector<std::string>& files) override;
  std::expected<void, std::string> respond(const std::string& session_id, const std::string& request_id,
                                           const std::string& option_id) override;
  std::expected<void, std::string> cancel(const std::string& session_id) override;
  std::expected<void, std::string> set_mode(const std::string& session_id, const std::string& mode) override;
  void stop(const std::string& session_id) override;
};

}  // namespace ondrel::acp

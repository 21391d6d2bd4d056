// The Claude stream's entry among the agent drivers, through which the
// generic agent commands reach stream sessions. It keeps no state.
#pragma once

#include "features/agents/drivers.hpp"

namespace ondrel::claude_stream {

class ClaudeStreamDriver : public AgentDriver {
 public:
  std::string name() const override;
  std::expected<AgentStartResult, std::string> start(const AgentStartRequest& request) override;
  std::expected<void, Failure> prompt(const std::string& session_id, const std::string& text,
                                      const std::vector<std::string>& files) override;
  std::expected<void, std::string> respond(const std::string& session_id, const std::string& request_id,
                                           const std::string& option_id) override;
  std::expected<void, std::string> cancel(const std::string& session_id) override;
  std::expected<void, std::string> set_mode(const std::string& session_id, const std::string& mode) override;
  void stop(const std::string& session_id) override;
};

// Registers the driver under "claude-stream".
void register_driver();

}  // namespace ondrel::claude_stream

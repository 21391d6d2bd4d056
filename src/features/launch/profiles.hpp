// What the session launch needs beside the agent tables (agent_profiles.hpp):
// the gateway flag for Claude Code, placeholder expansion, and the registry
// of the driver objects compiled into this build.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "features/agents/agent_profiles.hpp"

namespace ondrel {

// Whether the gateway brief goes to Claude Code: only when wanted and the
// claude row allows the guide.
bool claude_agent_flag(bool wanted);

// Every occurrence of `placeholder` in every word replaced by `value`.
std::vector<std::string> expand_placeholder(const std::vector<std::string>& words, std::string_view placeholder,
                                            std::string_view value);
std::vector<std::string> expand_model_placeholder(const std::vector<std::string>& words, std::string_view model);

// A driver that runs sessions of one kind; its operations come with the
// agent sessions that use it.
class AgentDriver {
 public:
  virtual ~AgentDriver() = default;
  virtual std::string name() const = 0;
};

// Puts the driver under the name it reports, replacing an earlier one.
void register_agent_driver(std::shared_ptr<AgentDriver> driver);
// The registered driver, or "The <name> driver is not available in this build.".
std::expected<std::shared_ptr<AgentDriver>, std::string> find_agent_driver(std::string_view name);

}  // namespace ondrel

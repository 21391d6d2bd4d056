// The agent programs the application knows: the catalogue (what a program
// is), the profile table (how it is driven) and the registry of the driver
// objects compiled into this build. The two tables are constants.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_read.hpp"

namespace ondrel {

struct ProviderKeyVars {
  std::vector<std::string> key_vars;
  std::string provider;  // anthropic, openai, google
  std::vector<std::string> base_url_vars;
};

struct AgentProgram {
  std::string id;
  std::string name;
  std::vector<std::string> binaries;
  std::vector<std::string> sign_in;
  std::vector<std::string> credentials;
  std::vector<std::string> configs;
  std::vector<ProviderKeyVars> keys;
};

struct AgentLaunch {
  std::string binary;
  std::vector<std::string> args;
  std::vector<std::string> resume_args;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> model_args;
  std::optional<std::string> adapter;
  std::vector<std::string> tui_resume;
};

struct AgentAttach {
  bool mcp = false;
  std::string hooks;
  bool proxy = false;
  std::string agent_hooks;
  std::optional<std::string> setup_key;
  bool guide = false;
};

struct AgentCaps {
  bool chat = false, approvals = false, resume = false, terminal = false, queen = false;
};

struct AgentProfile {
  std::string id;
  std::string name;
  std::string driver;  // "claude-pty", "acp" or "terminal"
  AgentLaunch launch;
  AgentAttach attach;
  AgentCaps caps;
  std::vector<std::string> sign_in;
  std::vector<std::string> key_env;
  std::optional<std::string> warning;
};

Json to_json(const AgentProfile& p);

// The catalogue entry with exactly this id, or none.
std::optional<AgentProgram> agent_program(std::string_view id);
const std::vector<AgentProgram>& agent_program_catalogue();

// The twelve profile rows in table order, built anew on each call.
std::vector<AgentProfile> agent_driver_table();
std::optional<AgentProfile> agent_driver_lookup(std::string_view id);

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

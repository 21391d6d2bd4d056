// The built-in tables of agent programs: the catalogue (what a program is)
// and the profile table (how the application drives it).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel {

class Dispatcher;

struct ProviderKeyVars {
  std::vector<std::string> key_vars;
  std::string provider;  // anthropic, openai or google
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

const std::vector<AgentProgram>& agent_program_catalogue();
const AgentProgram* agent_program(std::string_view id);

// The twelve rows in table order, built anew on every call.
std::vector<AgentProfile> agent_driver_table();
std::optional<AgentProfile> agent_driver_lookup(std::string_view id);

Json agent_profile_json(const AgentProfile& p);

}  // namespace ondrel

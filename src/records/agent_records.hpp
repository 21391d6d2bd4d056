// One agent program's integration status as the companion tool reports it
// ("ondrel agents --json"), with its sign-in and coverage.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/record.hpp"

namespace ondrel {

struct SignIn {
  std::string state;                    // "signed_in", "signed_out", anything else: not checked
  std::optional<std::string> evidence;  // "api_key_env", "credentials_file", ...
  std::vector<std::string> api_key_env;

  static constexpr std::string_view record_name = "SignIn";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("state", &SignIn::state), field("evidence", &SignIn::evidence),
                      field("api_key_env", &SignIn::api_key_env)};
  }
};

struct Coverage {
  std::optional<std::string> mcp;    // "configured"
  std::optional<std::string> hooks;  // "installed"
  std::optional<std::string> proxy;  // "wired"
  std::optional<std::string> mode;
  std::optional<std::string> coverage;

  static constexpr std::string_view record_name = "Coverage";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    return std::tuple{field("mcp", &Coverage::mcp), field("hooks", &Coverage::hooks), field("proxy", &Coverage::proxy),
                      field("mode", &Coverage::mode), field("coverage", &Coverage::coverage)};
  }
};

struct AgentInfo {
  std::string id;
  std::string name;
  bool installed = false;
  std::optional<std::string> binary;
  std::optional<std::string> version;
  SignIn sign_in;
  Coverage ondrel;
  std::optional<Json> acp;
  std::optional<std::string> setup_key;
  std::optional<bool> acp_ready;
  std::optional<std::string> acp_missing;
  std::optional<std::string> acp_setup;  // "available", "needs_node"
  std::optional<std::string> acp_setup_note;

  static constexpr std::string_view record_name = "AgentInfo";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    return std::tuple{required("id", &AgentInfo::id),
                      required("name", &AgentInfo::name),
                      required("installed", &AgentInfo::installed),
                      field("binary", &AgentInfo::binary),
                      field("version", &AgentInfo::version),
                      field("sign_in", &AgentInfo::sign_in),
                      field("ondrel", &AgentInfo::ondrel),
                      field("acp", &AgentInfo::acp),
                      field("setup_key", &AgentInfo::setup_key),
                      field("acp_ready", &AgentInfo::acp_ready),
                      field("acp_missing", &AgentInfo::acp_missing),
                      field("acp_setup", &AgentInfo::acp_setup),
                      field("acp_setup_note", &AgentInfo::acp_setup_note)};
  }
};

// The agent list in the companion tool's answer: only an object whose `kind`
// is "agents.list" and whose `agents` all read. Anything else gives none,
// never a partial list.
std::optional<std::vector<AgentInfo>> read_agents_answer(std::string_view text);

// The answer of `access_agents`: the list, and whether it is the one kept
// from an earlier answer while the companion tool is asked again.
struct AccessAgents {
  std::vector<AgentInfo> agents;
  bool provisional = false;

  static constexpr std::string_view record_name = "AccessAgents";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("agents", &AccessAgents::agents), required("provisional", &AccessAgents::provisional)};
  }
};
// The same as JSON, every key written.
Json access_agents_answer(const std::vector<AgentInfo>& agents, bool provisional);

}  // namespace ondrel

// The built-in tables of agent programs: the catalogue (what a program is)
// and the profile table (how the application drives it).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

class Dispatcher;

// One provider's variables as one program reads them. A provider may have several key names, as
// codex has OPENAI_API_KEY and CODEX_API_KEY for openai.
struct ProviderKeyVars {
  std::vector<std::string> key_vars;
  std::string provider;  // anthropic, openai or google
  std::vector<std::string> base_url_vars;
};

// The catalogue fills this by position, so a member inserted in the middle shifts the values of
// every row.
struct AgentProgram {
  std::string id;
  std::string name;
  std::vector<std::string> binaries;
  // A complete command, program first and then its arguments; empty for aider, which has none.
  std::vector<std::string> sign_in;
  // Relative paths, like configs below; no base folder is stored with them.
  std::vector<std::string> credentials;
  std::vector<std::string> configs;
  std::vector<ProviderKeyVars> keys;
};

struct AgentLaunch {
  std::string binary;
  std::vector<std::string> args;
  // Arguments only, to go with binary. The claude and aider profiles set them; ACP profiles leave
  // them empty.
  std::vector<std::string> resume_args;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> model_args;
  std::optional<std::string> adapter;
  // A whole command including its program, unlike resume_args, for example goose session --resume
  // --session-id {id}. In ACP profiles a non-empty list also turns on the terminal capability.
  std::vector<std::string> tui_resume;

  static constexpr std::string_view record_name = "AgentLaunch";
  // Equals the number of entries in fields(), here 7. A member added to the record needs its entry
  // there and a new count here; the records below follow the same pattern.
  static constexpr std::size_t array_min = 7;
  static constexpr auto fields() {
    using L = AgentLaunch;
    return std::tuple{required("binary", &L::binary),           required("args", &L::args),
                      required("resume_args", &L::resume_args), required("env", &L::env),
                      required("model_args", &L::model_args),   required("adapter", &L::adapter),
                      required("tui_resume", &L::tui_resume)};
  }
};

struct AgentAttach {
  bool mcp = false;
  std::string hooks;
  bool proxy = false;
  // The built-in rows use "governor", "enforce" or an empty string.
  std::string agent_hooks;
  std::optional<std::string> setup_key;
  bool guide = false;

  static constexpr std::string_view record_name = "AgentAttach";
  static constexpr std::size_t array_min = 6;
  static constexpr auto fields() {
    using A = AgentAttach;
    return std::tuple{required("mcp", &A::mcp),
                      required("hooks", &A::hooks),
                      required("proxy", &A::proxy),
                      required("agent_hooks", &A::agent_hooks),
                      required("setup_key", &A::setup_key),
                      required("guide", &A::guide)};
  }
};

struct AgentCaps {
  // Everything is off until a profile sets it. Profiles assign all five by position, so the order
  // of declaration matters.
  bool chat = false, approvals = false, resume = false, terminal = false, queen = false;

  static constexpr std::string_view record_name = "AgentCaps";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    using C = AgentCaps;
    return std::tuple{required("chat", &C::chat), required("approvals", &C::approvals), required("resume", &C::resume),
                      required("terminal", &C::terminal), required("queen", &C::queen)};
  }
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
  // Set for qwen alone among the built-in profiles.
  std::optional<std::string> warning;

  // As the page reads it (agent_profiles).
  static constexpr std::string_view record_name = "AgentProfile";
  static constexpr std::size_t array_min = 9;
  static constexpr auto fields() {
    using P = AgentProfile;
    return std::tuple{required("id", &P::id),           required("name", &P::name),
                      required("driver", &P::driver),   required("launch", &P::launch),
                      required("attach", &P::attach),   required("caps", &P::caps),
                      required("sign_in", &P::sign_in), required("key_env", &P::key_env),
                      required("warning", &P::warning)};
  }
};

const std::vector<AgentProgram>& agent_program_catalogue();
const AgentProgram* agent_program(std::string_view id);

// The twelve rows in table order, built anew on every call.
std::vector<AgentProfile> agent_driver_table();
std::optional<AgentProfile> agent_driver_lookup(std::string_view id);

Json agent_profile_json(const AgentProfile& p);

}  // namespace ondrel

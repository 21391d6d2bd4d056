// The agent programs on this computer: which are installed, their versions,
// whether the person is signed in to each, and the account a program is
// signed in with. The list comes from the companion tool ("ondrel agents
// --json") when it gives one, else from probing the programs here (marked
// provisional). Sign-in pages are opened in the browser only when the link
// is one of the vendor pages the application knows.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "base/login_env.hpp"
#include "features/agents/agent_profiles.hpp"
#include "records/agent_records.hpp"

namespace ondrel {

inline constexpr std::string_view kNotASignInPage = "This link is not a sign-in page the app knows.";

// The first token of a program's version output that looks like a version
// (two or more dot-separated parts, the first three all digits).
std::optional<std::string> version_in_output(std::string_view output);

// Whether a credential file holds anything: JSON with content (null, blank
// strings and empty containers have none), or a text file with a line that
// is neither blank nor a comment.
bool credentials_file_signed_in(const std::filesystem::path& file);

// What a probe looks at; tests give their own home and program lookup.
struct AgentProbeEnv {
  std::filesystem::path home;
  LoginEnv login;  // may be empty
  std::function<std::optional<std::string>(const std::string&)> find_program;
  // How long a version query and a sign-in status query may take.
  std::chrono::seconds version_limit{3};
  std::chrono::seconds status_limit{5};
};
// HOME (or "/"), the login environment and the login PATH lookup.
AgentProbeEnv live_probe_env();

AgentInfo probe_agent(const AgentProgram& agent, const AgentProbeEnv& env);
// One row per agent of the catalogue, in its order, probed in parallel.
std::vector<AgentInfo> probe_all_agents(const AgentProbeEnv& env);

// The companion's list (provisional false) with sign-in evidence from the
// credential files, or the local probe (provisional true) when the
// companion output is missing or unreadable.
struct AgentsList {
  std::vector<AgentInfo> agents;
  bool provisional = false;
};
AgentsList agents_from_companion(const std::optional<std::string>& companion_output, const AgentProbeEnv& env);

// How the ACP members of `access_agents` are filled: whether npm (with node
// beside it) is found, and whether a package's bridge is ready. The acp
// feature sets it when it registers its commands; unset, neither is.
struct AcpBridgeProbe {
  std::function<bool()> npm_found;
  std::function<bool(const std::string&)> bridge_ready;
};
void set_acp_bridge_probe(AcpBridgeProbe probe);

// The body of `access_agents`: the companion asked, the ACP members filled.
AccessAgents access_agents_list();
Json access_agents_work();

// The "hooks" text of an agent as the companion last reported it.
std::optional<std::string> companion_hooks_of(std::string_view agent);

// The account an agent program is signed in with, read from its own status
// command; none when not known.
std::optional<std::string> claude_account_of(std::string_view status_json);
std::optional<std::string> codex_account_of(std::string_view status_text);
std::optional<std::string> agent_account(std::string_view agent, const AgentProbeEnv& env);

// Checks the link against the agent's known sign-in pages and opens it with
// the desktop opener; kNotASignInPage for any other link.
std::expected<void, Failure> check_sign_in_link(std::string_view agent, std::string_view link);
// The check alone.
bool is_known_sign_in_link(std::string_view agent, std::string_view link);

}  // namespace ondrel

// Whether each agent program that runs over the Agent Client Protocol is
// ready to start, with what is missing and whether the application can set
// the missing piece (the Codex bridge) up.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "records/agent_records.hpp"

namespace ondrel {

// The npm registry's and the Node.js project's domains, named in the texts.
inline constexpr const char* kNpmRegistryDomain = "npmjs.com";
inline constexpr const char* kNodeJsDomain = "nodejs.org";

// Updates the ACP fields of every ACP agent of the list in place; other
// entries keep theirs. `on_login_path` says whether a program is found,
// `bridge_installed` whether a bridge package is ready in the app's folder.
void mark_acp_readiness(std::vector<AgentInfo>& agents, const std::function<bool(const std::string&)>& on_login_path,
                        const std::function<bool(const std::string&)>& bridge_installed, bool npm_found);

}  // namespace ondrel

// What the role brief needs to know of a session's folder, learnt with git
// on this computer or with a short probe over ssh on a host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "features/roles/brief.hpp"

namespace ondrel {

// The folder flags for `cwd` on `host` (none: this computer); `solo` stays
// false. Every flag is false when the folder is not given, cannot be
// inspected or the host cannot be reached. Blocks on git and ssh.
BriefFacts role_brief_facts(const std::optional<std::string>& cwd, const std::optional<std::string>& host);

// What a role's brief says of the folder's repository on the host (its
// forges, as the repository probe line finds them); nothing when the host
// does not tell within 8 seconds.
BriefFacts host_brief_facts(const std::string& host, const std::string& folder);

}  // namespace ondrel

// Helpers around the companion tool's command line that the sign-in, the
// enrolment and the cloud account commands share: the environment its cloud
// commands run in, its version line, and the extra argument that version
// calls for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "features/companion/client/runners.hpp"

namespace ondrel {

// The tool with `args` for a connection change: the login variables added to
// this application's environment, no enrolment token, quiet logs, no
// browser (the interface opens the sign-in page itself), starting in
// `folder`. Standard input stays closed when it runs.
process::Command ondrel_cli_child_env(const std::string& tool, const std::vector<std::string>& args,
                                      const std::string& folder, const std::vector<EnvPair>& login_env);

// The tool's "--version" line (the login variables added when given), or none
// when the version run fails.
std::optional<std::string> cli_version_text(const std::string& tool, const std::vector<EnvPair>& login_env);

// "--accept-runtime" from tool version 3.12.17 on; nothing for older tools
// or when no version can be read.
std::vector<std::string> runtime_accept_args(const std::string& tool, const std::vector<EnvPair>& login_env);
std::vector<std::string> accept_args_for_version_line(const std::optional<std::string>& line);

}  // namespace ondrel

// How a Claude Code session's variables reach it through the person's shell.
// Provider values (keys among them) never stand in the script or on a
// command line: the launching process carries them in "__CLOUD_ACCESS_<n>"
// variables, the script renames them for the agent and empties the
// carriers, so no other process can read a key from an argument list.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/env_pairs.hpp"
#include "base/failure.hpp"

namespace ondrel {

// "__CLOUD_ACCESS_<n>" for n from `first` up to `end` - 1.
std::vector<std::string> access_variable_names(uint32_t first, uint32_t end);

struct ProviderCarriers {
  EnvPairs carriers;       // (carrier, value): the launching process's environment
  std::string prefix;      // NAME="$CARRIER" ... then CARRIER= ...
  std::string unset_text;  // "unset C0 C1; " or empty
  EnvPairs renames;        // (provider variable, carrier)
};

ProviderCarriers provider_carriers(const EnvPairs& provider_env);

// The text a terminal runs: the plain variables, the renamed provider
// variables, the command, then the carriers unset and the person's shell
// started again as a login shell once the agent ends. PowerShell sets and
// removes the variables around the command instead.
std::string agent_launch_script(bool powershell, const EnvPairs& plain, const EnvPairs& renames,
                                std::string_view command, std::string_view shell);

// The argument list of a start without a terminal: the shell is replaced by
// the agent.
std::vector<std::string> agent_launch_command(bool powershell, const EnvPairs& plain, const EnvPairs& renames,
                                              std::string_view command, std::string_view shell);

// A PowerShell single-quoted literal; the typographic single quotes count
// as quotes too.
std::string powershell_quote(std::string_view text);

// The file that carries a PowerShell session's Claude arguments:
// "cloud-claude-<tag>-<pid>-<ns>.args" in `folder`, made new (never over an
// existing entry) with the user's default mode. A failure is the system's.
std::string cloud_args_file_name(std::string_view session_id, long pid, uint64_t nanos);
std::expected<std::filesystem::path, Failure> write_cloud_args_file(const std::filesystem::path& folder,
                                                                    std::string_view session_id, std::string_view args);

// The PowerShell script that reads the arguments file, deletes it and starts
// Claude Code with the arguments passed verbatim.
std::string powershell_agent_launch(std::string_view args_path);

// The login shell's argument list that runs a launch script: the shell
// with "-l", "-i", "-c" and the script. fish reads neither POSIX quoting nor
// "unset", so under fish the script runs in /bin/sh, started by the login
// shell so that the login PATH still holds.
std::vector<std::string> login_shell_argv_for(const std::string& shell, const std::string& script);

// A fish single-quoted word: backslashes and quotes escaped.
std::string fish_quote(std::string_view text);

// Whether a shell path is PowerShell (pwsh, powershell, with or without
// ".exe").
bool is_powershell(std::string_view shell);

}  // namespace ondrel

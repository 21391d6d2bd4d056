// The rights hook self-test: the companion tool's `hook rights` is fed one
// made-up Write outside every folder, with a rights file that does not
// exist, and counts as enforcing rights only when it denies it. The result
// is kept per tool file (path and modification time).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json_read.hpp"

namespace ondrel::rights {

inline constexpr std::string_view kProbeRightsFile = "/nonexistent/cloud-rights-probe/rights.json";
inline constexpr std::string_view kProbeEvent =
    R"({"hook_event_name":"PreToolUse","tool_name":"Write","tool_input":{"file_path":"/nonexistent/cloud-rights-probe/x"},"cwd":"/"})";

// True when some line of the hook's output, trimmed and read as JSON, holds
// "deny" at /hookSpecificOutput/permissionDecision.
bool hook_answer_denies(std::string_view output);

// Runs the probe (at most 5 seconds; a busy executable is tried again up to
// six times) unless the same tool file was probed before. Blocking.
bool rights_hook_probe(const std::filesystem::path& tool);

// Forgets the kept result (tests).
void forget_rights_probe();

// {known, ok, why} for this computer: the tool found by the locator, then
// the probe.
Json rights_status_local();

}  // namespace ondrel::rights

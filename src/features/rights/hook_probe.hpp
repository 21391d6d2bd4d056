// The rights hook self-test: the companion tool's `hook rights` is fed one
// made-up Write outside every folder, with a rights file that does not
// exist, and counts as enforcing rights only when it denies it. The result
// is kept per tool file (its path and the file's identity).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel::rights {

inline constexpr std::string_view kProbeRightsFile = "/nonexistent/cloud-rights-probe/rights.json";
inline constexpr std::string_view kProbeEvent =
    R"({"hook_event_name":"PreToolUse","tool_name":"Write","tool_input":{"file_path":"/nonexistent/cloud-rights-probe/x"},"cwd":"/"})";

// True when some line of the hook's output, trimmed and read as JSON, holds
// "deny" at /hookSpecificOutput/permissionDecision.
bool hook_answer_denies(std::string_view output);

// Runs the probe (at most 5 seconds; a busy executable is tried again up to
// six times) unless the same tool file was probed before; callers at the
// same time share one probe. Blocking.
bool rights_hook_probe(const std::filesystem::path& tool);

// Forgets the kept result (tests).
void forget_rights_probe();

// Whether a computer's companion tool enforces role rights: not known (a
// host not probed yet), or whether it does and, when not, why.
struct RightsStatus {
  bool known = false;
  std::optional<bool> ok;
  std::optional<std::string> why;

  static constexpr std::string_view record_name = "RightsStatus";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields() {
    return std::tuple{required("known", &RightsStatus::known), field("ok", &RightsStatus::ok, Omit::when_none),
                      field("why", &RightsStatus::why, Omit::when_none)};
  }
};

// This computer's status: the tool found by the locator, then the probe.
RightsStatus rights_status_here();
// The same as JSON.
Json rights_status_local();

}  // namespace ondrel::rights

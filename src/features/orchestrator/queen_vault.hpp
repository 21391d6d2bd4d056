// The Orchestrator's vault state: what the companion tool's cloud status says of
// her folder, which vault her link file names and whether the folder has a
// project identity; with the capture-gate reader and the link hint.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"
#include "features/cloud/capture_gate.hpp"

namespace ondrel {

// Everything but the cloud status, which `status` gives.
Json queen_vault_state_of(const std::filesystem::path& folder, const Json& status);
// The command's work: the cloud status of the folder (`force` skips its
// cache), then the folder's own facts.
Json queen_vault_state(const std::filesystem::path& folder, bool force);

// The line that links the Orchestrator's folder to the team's vault "queen" and
// connects it; none for an unacceptable team id.
std::optional<std::string> queen_link_hint(std::string_view team, bool powershell);

}  // namespace ondrel

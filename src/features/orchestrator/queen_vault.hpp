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
#include "records/record.hpp"

namespace ondrel {

// The cloud status's keys as it gave them (null when it had none), then the
// folder's own facts.
struct QueenVaultState {
  Json ok, error, connected, workspace, plan, last_contact, project, capture;
  std::optional<std::string> linked;
  bool identity = false;
  std::string folder;

  static constexpr std::string_view record_name = "QueenVaultState";
  static constexpr std::size_t array_min = 11;
  static constexpr auto fields() {
    using Q = QueenVaultState;
    return std::tuple{required("ok", &Q::ok),
                      required("error", &Q::error),
                      required("connected", &Q::connected),
                      required("workspace", &Q::workspace),
                      required("plan", &Q::plan),
                      required("last_contact", &Q::last_contact),
                      required("project", &Q::project),
                      required("capture", &Q::capture),
                      required("linked", &Q::linked),
                      required("identity", &Q::identity),
                      required("folder", &Q::folder)};
  }
};

// Everything but the cloud status, which `status` gives.
QueenVaultState queen_vault_of(const std::filesystem::path& folder, const Json& status);
Json queen_vault_state_of(const std::filesystem::path& folder, const Json& status);
// The command's work: the cloud status of the folder (`force` skips its
// cache), then the folder's own facts.
QueenVaultState queen_vault(const std::filesystem::path& folder, bool force);

// The line that links the Orchestrator's folder to the team's vault "queen" and
// connects it; none for an unacceptable team id.
std::optional<std::string> queen_link_hint(std::string_view team, bool powershell);

}  // namespace ondrel

// A vault proof: a fresh cloud status of the project folder shows its vault
// while this computer is connected, so the vault is recorded as living on
// that cloud. The caller names only the folder (and the vault it expects).
#pragma once

#include <optional>
#include <string>

#include "base/json_read.hpp"

namespace ondrel {

class HostFileService;

// The vault a status proves, or none (not ok, not connected, no cloud, no
// project or no vault name; another vault than the expected one).
std::optional<std::string> proven_vault(const Json& status, const std::optional<std::string>& expected_vault);

// Reads the status anew, saves the proof and empties the cloud status
// cache; true when the proof went to the store. Blocking.
bool record_vault_cloud_proof(HostFileService& host_files, const std::optional<std::string>& host,
                              const std::string& cwd, const std::optional<std::string>& expected_vault);

}  // namespace ondrel

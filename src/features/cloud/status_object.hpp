// The cloud status object: what the companion tool printed for
// "cloud status --json" (and, after the marker line, its human status text)
// made into one flat object with every member present in a fixed order.
// Also the account identity (a hashed fingerprint of the signed-in account)
// and the vault step against the vault proof store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel {

inline constexpr std::string_view kHumanMarker = "@@ONDREL-CLOUD-HUMAN@@";

// The status object, or {ok: false, error} when the answer part holds no
// JSON object. Never fails.
Json build_cloud_status(std::string_view output);

// "i=…;o=…;s=…;u=…" from the answer's identifiers, each part the first twelve
// hex digits of the BLAKE3 hash of the account domain text, its letter and
// its value; none unless connected and one is there.
std::optional<std::string> account_identity(const Json& answer);

// scheme://host[:port] in lower case, or none without a scheme or host.
std::optional<std::string> cloud_origin(std::string_view address);

// Adds what the vault proof store knows of the project's vault, and marks a
// vault proven on another cloud as another account's.
void vault_step(Json& status);

// Where the vault step asks on which cloud a vault was proven. Until a store
// is installed nothing is known and the step changes nothing.
using VaultCloudLookup = std::optional<std::string> (*)(const std::string& vault);
void set_vault_cloud_lookup(VaultCloudLookup lookup);

// The label → value pairs of a human status text (first of a label wins).
std::vector<std::pair<std::string, std::string>> human_status_values(std::string_view human);

}  // namespace ondrel

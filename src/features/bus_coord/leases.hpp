// Leases on a project's agent bus: who holds which file, symbol or Work
// Graph node. The companion daemon keeps them; this lists them, claims one
// for the person ("cloud-person") and releases any, through the service
// first and the companion tool's bus actions second.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel::bus_coord {

inline constexpr const char* kPersonAgent = "cloud-person";
inline constexpr const char* kNotOffered =
    "This Ondrel has no leases (agent-bus/1 leases need Ondrel 3.12.3 or newer). Update Ondrel to see and release "
    "them here.";

// Whether a text may be handed to the companion tool as one argument: not
// blank, at most 256 bytes, not starting with "-" after leading blanks, no
// control character.
bool bus_arg_is_safe(std::string_view text);

// One companion lease record as {lease_ref, resource_kind, resource_ref,
// path, owner, expires_at}; none when a required member is missing.
std::optional<Json> bus_lease_view(const Json& record);

// The companion tool's answer of the expected kind (or an error it gave);
// none when the tool did not answer or does not know the bus action.
std::optional<Json> bus_cli_answer(const std::vector<std::string>& args, std::string_view kind);

Json bus_leases_body(const std::string& project_root);
std::expected<Json, std::string> bus_lease_claim_body(const std::string& project_root, const std::string& kind,
                                                      const std::string& resource, uint32_t minutes);
std::expected<bool, std::string> bus_lease_release_body(const std::string& owner, const std::string& lease);

}  // namespace ondrel::bus_coord

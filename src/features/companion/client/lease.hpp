// This computer's cloud lease, renewed on request (after the person visited
// the team's billing page, where a plan change moves the lease's end).
#pragma once

#include <expected>
#include <optional>

#include "base/failure.hpp"
#include "features/companion/client/runners.hpp"

namespace ondrel {

inline constexpr const char* kLeaseNotRenewed = "Ondrel could not renew this computer's cloud lease.";

// What the companion tool's "cloud lease refresh --json" answered (none when
// it is missing, could not start, ran past its time or printed no JSON):
// nothing for a renewal, else the sentence of its refusal.
std::expected<void, Failure> read_lease_refresh(const std::optional<JsonAnswer>& answer);
// Asks the companion tool to renew the lease (20 seconds at most).
std::expected<void, Failure> refresh_cloud_lease();

}  // namespace ondrel

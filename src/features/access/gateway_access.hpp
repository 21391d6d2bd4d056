// What a Claude Code session on the Ondrel balance is given: the gateway's
// base address and how long its key helper may cache a key. The key itself
// never travels here; the agent's key helper asks for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "features/access/gateway_state.hpp"

namespace ondrel {

// The gateway access for a new session, or none: decided from the refusal
// file, a fresh plan usage record and the slot's key, asking the companion
// tool for a key only when none of them decides. Blocking.
std::optional<GatewayAccess> gateway_state_read();

// The state for the interface, without a key request and without writing.
GatewayStatus gateway_status(bool force);
Json gateway_state_summary(bool force);

}  // namespace ondrel

// The companion tool's local service and model proxy as the health view
// shows them, and the forgetting of everything kept about the tool when it
// may have changed under the application.
#pragma once

#include <chrono>
#include <optional>

#include "base/json_read.hpp"

namespace ondrel::hygiene {

inline constexpr std::chrono::seconds kCapabilitiesKept{120};
inline constexpr std::chrono::seconds kNoCapabilitiesKept{21600};
inline constexpr std::chrono::seconds kCapabilitiesLimit{8};

// The tool's capabilities document: its service's, else the command line's
// answer kept for 120 s (a missing one for six hours).
std::optional<Json> cached_capabilities();

// {service: {listening, local_read, version, stopped_by_you, autostart},
//  proxy: {up, port}, capabilities}; never fails.
Json read_service_status();

// Drops the service handle, the capabilities and the health report.
void forget_ondrel_state();

}  // namespace ondrel::hygiene

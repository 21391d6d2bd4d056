// What the companion tool on this computer says it can do ("ondrel
// capabilities --json", or only its version from "ondrel --version" for an
// older companion), kept in a process-wide cache that a background refresh
// renews once it is two minutes old, so a session launch never waits for it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "records/companion_capabilities.hpp"

namespace ondrel {

// A shell line's standard output whatever its exit status; none when it
// cannot start, its output cannot be read or it passes the limit (killed).
std::optional<std::string> run_line_capture(const std::string& line, std::chrono::seconds limit);

OndrelCapabilities probe_local_ondrel();

void store_ondrel_capabilities(const OndrelCapabilities& caps);
// The cached record, when one was stored.
std::optional<OndrelCapabilities> stored_ondrel_capabilities();
// Fills the cache when it is empty (on this thread) or starts one
// background refresh when the record is two minutes old.
void refresh_ondrel_capabilities();
// For tests: the prober, the age limit and the clock ages are read on
// (empty: the real one), and an empty cache.
void set_capabilities_prober(std::function<OndrelCapabilities()> probe, std::chrono::milliseconds max_age,
                             SteadyNow now = {});
void reset_capabilities_cache();

}  // namespace ondrel

// This computer's bus at one moment: the agents (each linked to the session
// that runs it) and the recent messages, read from the companion service,
// from the message view its event stream keeps, or from its registry file
// when the service does not answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_read.hpp"
#include "features/bus/agents.hpp"

namespace ondrel::bus {

inline constexpr size_t kSnapshotMessages = 300;

// Merges a full list (in the order it is shown, newest first) into the
// message view: the list holds for its own range, newer kept messages stay.
void bus_view_merge_list(const std::vector<Json>& list);
// The message view's messages, newest first, while it is live and fresh.
std::optional<std::vector<Json>> bus_view_cached();

// {ok, agents, messages} or {ok: false, error}.
Json bus_snapshot_build(const std::vector<std::pair<std::string, uint32_t>>& live_pairs,
                        ProcessTable (*read_table)() = lifecycle::read_process_parents);

}  // namespace ondrel::bus

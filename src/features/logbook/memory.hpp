// What the Orchestrator learned from the logbook, kept as knowledge facts in
// its own folder: a day's "episode", "procedure" and "gotcha" facts, read
// through the knowledge listing and sorted into the three groups.
#pragma once

#include <string>

#include "base/json_read.hpp"

namespace ondrel::logbook {

// {ok, reason, facts} of the knowledge kept for a folder: the companion
// daemon's "knowledge.list" route, else "ondrel knowledge export --format
// json". Without `force` an answer for the same folder from the last five
// minutes serves.
Json list_knowledge(const std::string& folder, bool force);

// {ok, reason, episodes, procedures, gotchas} from one listing answer.
Json memory_from_listing(const Json& listing);

Json logbook_memory_view(const std::string& queen_dir, bool force);

}  // namespace ondrel::logbook

// What the Orchestrator learned from the logbook, kept as knowledge facts in
// its own folder: a day's "episode", "procedure" and "gotcha" facts, read
// through the knowledge listing and sorted into the three groups.
#pragma once

#include <string>

#include "base/json_read.hpp"

namespace ondrel::logbook {

// {ok, reason, episodes, procedures, gotchas} from one listing answer.
Json memory_from_listing(const Json& listing);

// The knowledge listing of the Orchestrator's folder (its own cache serves
// unless `force`), sorted into the three groups.
Json logbook_memory_view(const std::string& queen_dir, bool force);

}  // namespace ondrel::logbook

// Who works where: this computer's presence document, the hosts' documents
// merged into it, and the person's own workers taken out.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "features/presence/records.hpp"

namespace ondrel {

class HostFileService;

// The local companion tool's read of a document kind ("cloud.presence"):
// its service's route, else "ondrel cloud presence --json" in the home
// folder; {state, via, doc|why}.
Json local_read_by_kind(std::string_view kind);

// The whole answer of `remote_presence` for these host names.
Json gather_presence(HostFileService& host_files, const std::vector<std::string>& hosts);
// The same as its record.
PresenceAnswer presence_answer(HostFileService& host_files, const std::vector<std::string>& hosts);
// The answer of a presence read that failed on its way.
PresenceAnswer presence_failed(std::string why);

// Removes the records whose worker id (a text) is in `own`.
void drop_own_workers(Json& answer, const std::set<std::string>& own);

// Keeps the set as the own workers read under `generation`, unless the
// account changed meanwhile; tells whether it was kept.
bool store_own_worker_ids(uint64_t generation, std::set<std::string> ids);
// Empties the cache when it was read under `generation` (the account that
// just ended).
void reset_presence_cache(uint64_t generation);
// How many times the own-worker commands ran (tests).
uint64_t own_worker_reads_for_tests();

// Aliases of remote-hosts.json that pass the host name rule, in file order.
std::vector<std::string> configured_host_names();

// The first word of each line that is a worker id, in order.
std::vector<std::string> worker_ids_in_output(std::string_view text);
// "wkr_" followed by up to 36 ASCII letters or digits.
bool is_worker_id(std::string_view word);

}  // namespace ondrel

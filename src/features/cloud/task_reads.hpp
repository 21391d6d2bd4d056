// The process-wide cache of shared-task reads (a project's list, single
// tasks) and its upkeep after a change. Each entry carries a stale mark and
// a generation: a stale entry is fetched again, and a fetch that finished
// after the generation moved on is not stored. Two reads of one key at once
// run the fetch once. An account change empties the cache.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json_read.hpp"

namespace ondrel {

// Keys; the host part is empty for this computer.
std::string task_list_key(const std::optional<std::string>& host, const std::string& folder);
std::string task_show_key(const std::optional<std::string>& host, const std::string& folder, uint64_t number);
// The cloud status cache's key of a project: the folder here, host NUL folder
// on a host.
std::string status_cache_key(const std::optional<std::string>& host, const std::string& folder);

// The cached value when it is fresh (not stale), else `fetch`'s value, which
// is stored when the entry's generation did not move meanwhile and `keep`
// says so. A second caller of the same key waits for the first fetch.
Json cached_cloud_read(const std::string& key, const std::function<Json()>& fetch,
                       const std::function<bool(const Json&)>& keep);
// The last value stored under the key (fresh or stale), or none.
std::optional<Json> last_cloud_read(const std::string& key);

// Marks stale every entry whose key begins with `prefix`.
void mark_tasks_stale(const std::string& prefix);
// After a change to a project's shared tasks: its cloud status forgotten, its
// list and every single-task read marked stale.
void forget_project_tasks(const std::string& folder);
void forget_host_project_tasks(const std::string& host, const std::string& folder);
void forget_place_tasks(const std::optional<std::string>& host, const std::string& folder);

// Empties the read cache (an account change; tests).
void reset_cloud_reads();

}  // namespace ondrel

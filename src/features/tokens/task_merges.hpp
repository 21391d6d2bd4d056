// Tasks and the merges that landed them: the rule by which a session's name
// names a task ("#42 fix login"), the tasks the token ledger knows, and the
// search of a project's history for a task's merge commit, with a cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/tokens/ledger.hpp"

namespace ondrel {

std::optional<uint64_t> task_number_in_name(std::string_view name);
// (task, project folder) once per task, newest close first.
std::vector<std::pair<uint64_t, std::string>> ledger_task_list(const std::vector<Closed>& records);

// The newest of the last 400 first-parent merges whose message names "#task"
// (or the merge reference "!n"). git gets `limit` per run: a git that never
// ended would hold the cache's lock, and every account behind it, for good.
// A run past its limit counts as a failed run.
std::optional<std::string> find_merge_commit(const std::string& folder, uint64_t task,
                                             const std::optional<std::string>& mr,
                                             std::chrono::milliseconds limit = std::chrono::seconds(20));
// The commit id in git's "%H%x1f%B%x1e" output whose message names a needle.
std::optional<std::string> merge_in_log(std::string_view output, uint64_t task, const std::optional<std::string>& mr);

// find_merge_commit through the process-wide cache: a found commit is kept
// for the life of the process, a miss for 600 seconds. Searches take turns:
// the cache's lock is held while git runs.
std::optional<std::string> merge_commit_for(const std::string& folder, uint64_t task,
                                            const std::optional<std::string>& mr);
void reset_merge_cache_for_tests();
// How many git searches the cache started (for tests and the benchmark).
uint64_t merge_searches_started();

}  // namespace ondrel

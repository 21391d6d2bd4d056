// The process-wide cache of shared-task reads (a project's list, single
// tasks) and its upkeep after a change. A good answer is served for a
// freshness window; readers of a key that is being fetched wait for that
// fetch and take its answer; a change marks the place's entries so the next
// read fetches; a read that fails in passing while a good answer is kept
// answers that one marked stale. Answers read across an account change are
// given to nobody and kept nowhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/json_read.hpp"

namespace ondrel {

// Keys; the host part is empty for this computer.
std::string task_list_key(const std::optional<std::string>& host, const std::string& folder);
std::string task_show_key(const std::optional<std::string>& host, const std::string& folder, uint64_t number);
// The cloud status cache's key of a project: the folder here, host NUL folder
// on a host.
std::string status_cache_key(const std::optional<std::string>& host, const std::string& folder);

// The cached good answer when it is younger than `freshness` (whole seconds)
// and not marked, else `fetch`'s answer (or the stale form of the good one
// after a passing failure). None: the account changed while the fetch ran.
// A second caller of a key being fetched waits (30 s at most per wait) and
// takes that fetch's answer. Ages are read on `now` (empty: the real clock).
std::optional<Json> cached_cloud_read(const std::string& key, std::chrono::seconds freshness,
                                      const std::function<Json()>& fetch, const SteadyNow& now = {});

// A failure that a kept answer may stand in for: no code, a code that is no
// text, or one of failed, timeout, offline, internal, unavailable,
// rate_limited.
bool is_transient_failure(const Json& answer);
// `value` with "stale": {age_s, code, error} from the failed answer.
Json stale_answer(const Json& value, uint64_t age_s, const Json& failed);

// Marks every entry whose key begins with `prefix`: the next read fetches.
void mark_cloud_reads(const std::string& prefix);
// After a change to a project's shared tasks: its list and every single-task
// read marked for a new read.
void forget_project_tasks(const std::string& folder);
void forget_host_project_tasks(const std::string& host, const std::string& folder);
void forget_place_tasks(const std::optional<std::string>& host, const std::string& folder);
// Only the place's task list and the shows of its folder; its status stays.
void mark_place_task_reads(const std::optional<std::string>& host, const std::string& folder);

// The account of generation `ended` is gone: its entries lose their answers.
void reset_cloud_reads(uint64_t ended);
// Empties the read cache (tests).
void reset_cloud_reads();

// Tests: counts the cache's entries.
size_t cloud_read_entries_for_tests();

}  // namespace ondrel

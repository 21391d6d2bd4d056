// What the companion tool says about this computer's connection to the
// team's cloud for a project folder: through the daemon's "cloud.status"
// route when it can serve it, else the command line; tied to the connected
// account and kept for up to a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/json_read.hpp"

namespace ondrel {

Json cloud_status_view(const std::optional<std::string>& project, bool force);
std::optional<Json> cloud_status_cache_get(const std::string& folder);

struct StatusCacheEntry {
  std::chrono::steady_clock::time_point at;
  uint64_t generation = 0;
  Json status;
};
struct GenerationCache {
  std::mutex mu;
  std::map<std::string, StatusCacheEntry> entries;
};
// Stores the entry only while `generation` is the current account generation.
bool cache_store_if_current(GenerationCache& cache, uint64_t generation, const std::string& folder, const Json& status);
GenerationCache& cloud_status_cache();
void drop_cloud_status_cache();

// The status from the daemon's answer ("local-read/1" object), "via" "socket".
std::optional<Json> read_cloud_status_answer(const std::string& text, bool project_given);
// The status from the command line's JSON output (a human part after the
// marker line is not read here).
Json cloud_status_rows(const std::string& output);

}  // namespace ondrel

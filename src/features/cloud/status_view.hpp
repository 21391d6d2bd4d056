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

class HostFileService;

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

// The status of an answer that carries the "local-read/1" contract (with
// "workspace" and "project" members), "via" "socket"; none for any other.
std::optional<Json> read_cloud_status_answer(const std::string& text, bool with_project);

// The status of a project folder on a host, read with the tool there: the
// contract answer, else the older JSON and human forms.
Json cloud_status_on_host(HostFileService& host_files, const std::string& host, const std::string& folder);
// The command's work for a checked host: this computer's view without one;
// on a host the folder is checked, the answer kept a minute per host and
// folder, and a read that spans two account changes withheld.
Json cloud_status_body(HostFileService& host_files, const std::optional<std::string>& host,
                       const std::optional<std::string>& folder, bool force);

}  // namespace ondrel

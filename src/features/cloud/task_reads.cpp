#include "features/cloud/task_reads.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

#include "features/cloud/account_scope.hpp"
#include "features/cloud/status_view.hpp"

namespace ondrel {

namespace {

struct ReadEntry {
  std::optional<Json> value;
  bool stale = false;
  uint64_t generation = 0;
  bool fetching = false;
};

struct ReadCache {
  std::mutex mu;
  std::condition_variable done;
  std::map<std::string, ReadEntry> entries;
};

void drop_on_account_change(uint64_t) { reset_cloud_reads(); }

ReadCache& read_cache() {
  static ReadCache* cache = [] {
    on_account_change(&drop_on_account_change);
    return new ReadCache();
  }();
  return *cache;
}

std::string host_part(const std::optional<std::string>& host) { return host ? *host : std::string(); }

}  // namespace

std::string task_list_key(const std::optional<std::string>& host, const std::string& folder) {
  return std::string("tasks") + '\0' + host_part(host) + '\0' + folder;
}

std::string task_show_key(const std::optional<std::string>& host, const std::string& folder, uint64_t number) {
  return std::string("show") + '\0' + host_part(host) + '\0' + folder + "#" + std::to_string(number);
}

std::string status_cache_key(const std::optional<std::string>& host, const std::string& folder) {
  return host ? *host + '\0' + folder : folder;
}

Json cached_cloud_read(const std::string& key, const std::function<Json()>& fetch,
                       const std::function<bool(const Json&)>& keep) {
  auto& c = read_cache();
  uint64_t gen = 0;
  {
    std::unique_lock lk(c.mu);
    for (;;) {
      auto& e = c.entries[key];
      if (e.fetching) {
        c.done.wait(lk);
        continue;
      }
      if (e.value && !e.stale) return *e.value;
      e.fetching = true;
      gen = e.generation;
      break;
    }
  }
  Json value;
  try {
    value = fetch();
  } catch (...) {
    std::lock_guard lk(c.mu);
    c.entries[key].fetching = false;
    c.done.notify_all();
    throw;
  }
  {
    std::lock_guard lk(c.mu);
    auto& e = c.entries[key];
    e.fetching = false;
    if (e.generation == gen && keep(value)) {
      e.value = value;
      e.stale = false;
    }
  }
  c.done.notify_all();
  return value;
}

std::optional<Json> last_cloud_read(const std::string& key) {
  auto& c = read_cache();
  std::lock_guard lk(c.mu);
  auto it = c.entries.find(key);
  if (it == c.entries.end()) return std::nullopt;
  return it->second.value;
}

void mark_tasks_stale(const std::string& prefix) {
  auto& c = read_cache();
  std::lock_guard lk(c.mu);
  for (auto& [key, e] : c.entries)
    if (key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0) {
      e.stale = true;
      ++e.generation;
    }
}

void forget_place_tasks(const std::optional<std::string>& host, const std::string& folder) {
  {
    auto& s = cloud_status_cache();
    std::lock_guard lk(s.mu);
    s.entries.erase(status_cache_key(host, folder));
  }
  mark_tasks_stale(task_list_key(host, folder));
  mark_tasks_stale(std::string("show") + '\0' + host_part(host) + '\0' + folder + "#");
}

void forget_project_tasks(const std::string& folder) { forget_place_tasks(std::nullopt, folder); }

void forget_host_project_tasks(const std::string& host, const std::string& folder) { forget_place_tasks(host, folder); }

void reset_cloud_reads() {
  auto& c = read_cache();
  std::lock_guard lk(c.mu);
  for (auto it = c.entries.begin(); it != c.entries.end();) {
    if (it->second.fetching) {
      // A fetch under way for the old account must not store its answer.
      it->second.value.reset();
      ++it->second.generation;
      ++it;
    } else {
      it = c.entries.erase(it);
    }
  }
}

}  // namespace ondrel

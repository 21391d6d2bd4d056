/*
 * Serves cloud reads from one process-wide map in which concurrent callers of a key normally share
 * one fetch. cached_cloud_read claims an entry through its busy flag, runs the fetch with the
 * mutex released, then locks again to store the answer and wakes the waiters. Two counters decide
 * what an answer is worth: a changed account generation discards it, and the entry's seq, raised
 * by every mark, keeps a fetch begun before a mark from clearing that mark.
 */
#include "features/cloud/task_reads.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "features/cloud/account_scope.hpp"
#include "features/cloud/status_view.hpp"

namespace ondrel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxEntries = 512;
constexpr std::chrono::seconds kWaitLimit{30};
constexpr std::chrono::seconds kKeepGood{86400};

// value is the last good answer and can outlive later failures; last_answer is what the latest
// stored fetch gave, failures and stale forms included, and serves callers that were waiting.
// last_answer_seq is the seq at which that fetch began.
struct ReadEntry {
  Clock::time_point value_fetched_at{};
  std::optional<Json> value;
  Clock::time_point last_answer_at{};
  uint64_t last_answer_seq = 0;
  std::optional<Json> last_answer;
  std::optional<Clock::time_point> last_used;
  uint64_t seq = 0;
  uint64_t generation = 0;
  bool marked = false;
  bool busy = false;
};

struct ReadCache {
  std::mutex mu;
  std::condition_variable done;
  std::map<std::string, ReadEntry> entries;
};

// Fractions are dropped, so an answer 59.9 s old counts as 59 and still passes a freshness of 60,
// while a freshness of 0 never passes. A negative span gives 0, as the cast would turn it into a
// huge age.
uint64_t whole_seconds(Clock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

void drop_on_account_change(uint64_t ended) { reset_cloud_reads(ended); }

// The first call registers the account-change callback, once even with several threads, as a local
// static is. The cache is never deleted, so it stays usable while static objects are destroyed at
// exit.
ReadCache& read_cache() {
  static ReadCache* cache = [] {
    on_account_change(AccountCache::cloud_reads, &drop_on_account_change);
    return new ReadCache();
  }();
  return *cache;
}

std::string host_part(const std::optional<std::string>& host) { return host ? *host : std::string(); }

// An entry of another account's generation loses its answers.
void follow_generation(ReadEntry& e) {
  const uint64_t g = account_generation();
  if (e.generation == g) return;
  e.value.reset();
  e.last_answer.reset();
  e.generation = g;
}

// Before a new key: down to the limit, least recently used idle entries
// first (never read before read ones, equal times by key).
void evict_cloud_reads(ReadCache& c) {
  if (c.entries.size() <= kMaxEntries) return;
  std::vector<std::tuple<bool, Clock::time_point, std::string>> idle;
  for (const auto& [key, e] : c.entries)
    if (!e.busy) idle.emplace_back(e.last_used.has_value(), e.last_used.value_or(Clock::time_point{}), key);
  std::sort(idle.begin(), idle.end());
  size_t over = c.entries.size() - kMaxEntries;
  for (size_t i = 0; i < idle.size() && i < over; ++i) c.entries.erase(std::get<2>(idle[i]));
}

void end_cloud_read(ReadCache& c, const std::string& key) {
  {
    std::lock_guard lk(c.mu);
    if (auto it = c.entries.find(key); it != c.entries.end()) it->second.busy = false;
  }
  c.done.notify_all();
}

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

bool is_transient_failure(const Json& answer) {
  auto code = answer.find("code");
  if (code == answer.end() || !code->is_string()) return true;
  const auto& c = code->get_ref<const std::string&>();
  return c == "failed" || c == "timeout" || c == "offline" || c == "internal" || c == "unavailable" ||
         c == "rate_limited";
}

Json stale_answer(const Json& value, uint64_t age_s, const Json& failed) {
  Json out = value;
  auto text_or = [&](const char* key, const char* fallback) {
    auto it = failed.find(key);
    return it != failed.end() && it->is_string() ? *it : Json(fallback);
  };
  out["stale"] = Json{{"age_s", age_s},
                      {"code", text_or("code", "unavailable")},
                      {"error", text_or("error", "Ondrel could not answer.")}};
  return out;
}

std::optional<Json> cached_cloud_read(const std::string& key, std::chrono::seconds freshness,
                                      const std::function<Json()>& fetch, const SteadyNow& clock) {
  auto now = [&] { return read_clock(clock); };
  auto& c = read_cache();
  const auto t0 = now();
  std::unique_lock lk(c.mu);
  if (!c.entries.contains(key)) {
    evict_cloud_reads(c);
    c.entries[key];
  }
  const uint64_t s0 = c.entries[key].seq;
  for (;;) {
    ReadEntry& e = c.entries[key];
    e.last_used = now();
    follow_generation(e);
    if (e.value && !e.marked && whole_seconds(now() - e.value_fetched_at) < static_cast<uint64_t>(freshness.count()))
      return *e.value;
    if (!e.busy) break;
    const bool woke = c.done.wait_for(lk, kWaitLimit) == std::cv_status::no_timeout;
    // The wait lets go of the mutex and the entry may be erased meanwhile, so it is looked up
    // again instead of through e.
    if (auto it = c.entries.find(key); it != c.entries.end()) {
      follow_generation(it->second);
      const ReadEntry& f = it->second;
      // An answer is taken only if it was stored no earlier than this call began and its fetch
      // started at or after the seq seen on arrival. A caller arriving at seq 3, just after a
      // change, refuses the answer of a fetch begun at seq 2 and goes round again.
      if (f.last_answer && f.last_answer_at >= t0 && f.last_answer_seq >= s0) return *f.last_answer;
    }
    if (!woke) break;
  }
  ReadEntry& mine = c.entries[key];
  mine.busy = true;
  const uint64_t sF = mine.seq;
  lk.unlock();

  // Taken before the fetch, so the answer's age includes the time the fetch took.
  const auto t1 = now();
  const uint64_t g = account_generation();
  Json r;
  try {
    r = fetch();
  } catch (...) {
    // Without this the busy flag would stay set and later readers would wait out the limit before
    // fetching.
    end_cloud_read(c, key);
    throw;
  }
  lk.lock();
  if (account_generation() != g) {
    lk.unlock();
    end_cloud_read(c, key);
    return std::nullopt;
  }
  ReadEntry& e = c.entries[key];
  follow_generation(e);
  const uint64_t sN = e.seq;
  if (e.value && now() - e.value_fetched_at >= kKeepGood) e.value.reset();
  Json result;
  if (r.is_object() && r.value("ok", Json()) == Json(true)) {
    e.value = r;
    e.value_fetched_at = t1;
    // A mark set during the fetch has raised seq and must stay: with sF 4 and sN 5 the answer is
    // stored, but the next read fetches again.
    if (sN == sF) e.marked = false;
    result = std::move(r);
  } else if (e.value && is_transient_failure(r)) {
    // The stale form reaches waiters through last_answer; value and its fetch time stay as they
    // were, so the next read tries the fetch again and the reported age keeps growing.
    result = stale_answer(*e.value, whole_seconds(now() - e.value_fetched_at), r);
  } else {
    result = std::move(r);
  }
  e.last_answer = result;
  e.last_answer_at = now();
  e.last_answer_seq = sF;
  // end_cloud_read locks the same mutex, which is not recursive, so it has to be released first.
  lk.unlock();
  end_cloud_read(c, key);
  return result;
}

void mark_cloud_reads(const std::string& prefix) {
  auto& c = read_cache();
  std::lock_guard lk(c.mu);
  for (auto& [key, e] : c.entries)
    if (key.starts_with(prefix)) {
      e.marked = true;
      ++e.seq;
    }
}

void mark_place_task_reads(const std::optional<std::string>& host, const std::string& folder) {
  mark_cloud_reads(task_list_key(host, folder));
  // The closing "#" keeps folder "/p" from matching the shows of "/p2".
  mark_cloud_reads(std::string("show") + '\0' + host_part(host) + '\0' + folder + "#");
}

void forget_place_tasks(const std::optional<std::string>& host, const std::string& folder) {
  // The place's status is read again too; its lock is let go before the
  // task reads' lock is taken.
  {
    auto& statuses = cloud_status_cache();
    std::lock_guard lk(statuses.mu);
    statuses.entries.erase(status_cache_key(host, folder));
  }
  mark_place_task_reads(host, folder);
}

void forget_project_tasks(const std::string& folder) { forget_place_tasks(std::nullopt, folder); }

void forget_host_project_tasks(const std::string& host, const std::string& folder) { forget_place_tasks(host, folder); }

void reset_cloud_reads(uint64_t ended) {
  // The ended account's entries keep their places in the map (and their
  // turn for eviction); they lose their answers and are read again.
  auto& c = read_cache();
  std::lock_guard lk(c.mu);
  for (auto& [key, e] : c.entries) {
    if (e.generation != ended) continue;
    e.value.reset();
    e.last_answer.reset();
    e.marked = true;
    ++e.seq;
  }
}

void reset_cloud_reads() {
  auto& c = read_cache();
  std::lock_guard lk(c.mu);
  for (auto it = c.entries.begin(); it != c.entries.end();) {
    if (it->second.busy) {
      // A fetch under way keeps its entry; what it brings is not served as fresh.
      it->second.value.reset();
      it->second.last_answer.reset();
      it->second.marked = true;
      // An erased entry would come back with seq 0, and a fetch begun at 0 would then store its
      // answer unmarked; the raised seq prevents that.
      ++it->second.seq;
      ++it;
    } else {
      it = c.entries.erase(it);
    }
  }
}

size_t cloud_read_entries_for_tests() {
  auto& c = read_cache();
  std::lock_guard lk(c.mu);
  return c.entries.size();
}

}  // namespace ondrel

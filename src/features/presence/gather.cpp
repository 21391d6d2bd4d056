/*
 * Builds the presence answer in a fixed order: the local document, then each asked host's document
 * merged in and sorted, and last the account's own workers removed. A host without a usable
 * document adds a sentence to `host_reasons` and does not stop the others. The own worker ids come
 * from commands run here and on the configured hosts, so they are cached for 60 seconds. Cached
 * ids are tagged with the account generation noted before the read, which keeps one account's ids
 * from being used for the next.
 */
#include "features/presence/gather.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "base/places.hpp"
#include "base/process.hpp"
#include "features/cloud/account_scope.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/runners.hpp"
#include "features/hostfs/name_path_helpers.hpp"
#include "features/presence/host_read.hpp"
#include "features/presence/records.hpp"
#include "features/remote/registry.hpp"
#include "features/remote/runner.hpp"
#include "features/remote/ssh.hpp"

namespace ondrel {

namespace {

constexpr const char* kNoLocalPresence =
    "This Ondrel gives no presence yet. Update Ondrel to see who works on other machines.";
constexpr const char* kHostNoPresence = "Ondrel on this host gives no presence (needs cloud presence --json).";

// `mu` guards the other fields. `ids` counts only while `filled` is set, `at` is under 60 seconds
// old and `generation` is still the account's.
struct OwnWorkerCache {
  std::mutex mu;
  bool filled = false;
  std::chrono::steady_clock::time_point at;
  uint64_t generation = 0;
  std::set<std::string> ids;
};

OwnWorkerCache& own_cache() {
  // The static's initializer runs once even when first calls race, so the account callback is
  // registered once, before ids can be stored. The cache is never deleted and so outlives static
  // destruction.
  static OwnWorkerCache* cache = [] {
    on_account_change(AccountCache::presence, &reset_presence_cache);
    return new OwnWorkerCache();
  }();
  return *cache;
}

// Counts passes of read_own_workers, a repeated attempt included, not the single commands within a
// pass.
std::atomic<uint64_t> g_own_reads{0};

// This computer's answer from its presence read.
Json local_answer() {
  Json read = local_read_by_kind("cloud.presence");
  std::string state = read.value("state", "");
  if (state == "unsupported") {
    // make_presence_answer sets `ok` to true, so a tool without presence still gives a regular
    // answer: no workers, a reason and the `update` flag.
    Json a = make_presence_answer(Json::array(), std::string(kNoLocalPresence));
    a["update"] = true;
    return a;
  }
  if (state == "ok") {
    // An error document is also accepted here and brings its own reason; the sentence below is for
    // a document of neither kind.
    if (auto a = read_presence_doc(read.value("doc", Json()))) return *a;
    return make_presence_answer(Json::array(), std::string("Ondrel answered with something else."));
  }
  auto why = read.find("why");
  return make_presence_answer(Json::array(), why != read.end() && why->is_string()
                                                 ? why->get<std::string>()
                                                 : std::string("Ondrel did not answer."));
}

// Asks every configured host, not just those named in the request, one after another. A command
// that fails adds nothing, so the set may be partial.
std::set<std::string> read_own_workers() {
  g_own_reads.fetch_add(1);
  std::set<std::string> ids;
  const char* home = std::getenv("HOME");
  if (auto run = run_ondrel_shell_line("ondrel cloud worker list", home ? home : ""))
    for (auto& id : worker_ids_in_output(run->stdout_bytes)) ids.insert(std::move(id));
  for (const auto& host : configured_host_names()) {
    auto run = run_host_bash(host, "ondrel cloud worker list 2>/dev/null\n", std::chrono::seconds(20));
    if (run)
      for (auto& id : worker_ids_in_output(process::utf8_lossy(run->out))) ids.insert(std::move(id));
  }
  return ids;
}

std::set<std::string> own_worker_ids() {
  auto& c = own_cache();
  {
    // The lock covers the lookup alone. The slow reads below run without it, so two callers that
    // both miss may both read.
    std::lock_guard lk(c.mu);
    if (c.filled && std::chrono::steady_clock::now() - c.at < std::chrono::seconds(60) &&
        c.generation == account_generation())
      return c.ids;
  }
  // The second attempt covers an account change during the first read. If both are refused the set
  // is empty, and drop_own_workers then leaves the answer as it is.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Must come before the read: taken afterwards, ids read for the former account could be stored
    // as the new one's.
    uint64_t generation = account_generation();
    auto ids = read_own_workers();
    if (store_own_worker_ids(generation, ids)) return ids;
  }
  return {};
}

}  // namespace

Json local_read_by_kind(std::string_view kind) {
  std::string command;
  // The dots become spaces: "cloud.presence" gives "cloud presence --json".
  for (char c : kind) command += c == '.' ? ' ' : c;
  command += " --json";
  return write_record(query_ondrel_local_read(kind, {}, command, home_dir_or_root()));
}

bool is_worker_id(std::string_view w) {
  // The bounds count the four-byte prefix, so 40 leaves 36 characters after it; a bare "wkr_"
  // passes too.
  if (w.size() < 4 || w.size() > 40 || !w.starts_with("wkr_")) return false;
  return std::all_of(w.begin() + 4, w.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

std::vector<std::string> worker_ids_in_output(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // With `<=` a last line without a newline is still read: for 5 bytes `end` is 5, `start` becomes
  // 6 and the loop ends. An empty line gives no id.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
    size_t b = 0;
    while (b < line.size() && is_space(line[b])) ++b;
    size_t e = b;
    while (e < line.size() && !is_space(line[e])) ++e;
    if (e > b && is_worker_id(line.substr(b, e - b))) out.emplace_back(line.substr(b, e - b));
    start = end + 1;
  }
  return out;
}

void drop_own_workers(Json& answer, const std::set<std::string>& own) {
  auto it = answer.find("workers");
  if (it == answer.end() || !it->is_array() || own.empty()) return;
  Json kept = Json::array();
  for (auto& r : *it) {
    const Json id = r.is_object() ? r.value("worker_id", Json()) : Json();
    // Only text ids can match; a record with a missing or other id is kept.
    if (id.is_string() && own.contains(id.get<std::string>())) continue;
    kept.push_back(std::move(r));
  }
  *it = std::move(kept);
}

bool store_own_worker_ids(uint64_t generation, std::set<std::string> ids) {
  auto& c = own_cache();
  std::lock_guard lk(c.mu);
  // Checked under the lock that reset_presence_cache also takes. If the account changes just after
  // this check, the reset for the old generation waits and then clears what was stored.
  if (account_generation() != generation) return false;
  c.filled = true;
  c.at = std::chrono::steady_clock::now();
  c.generation = generation;
  c.ids = std::move(ids);
  return true;
}

void reset_presence_cache(uint64_t generation) {
  auto& c = own_cache();
  std::lock_guard lk(c.mu);
  // A late reset must not clear newer ids: one for generation 4 leaves ids stored under 5 alone.
  if (c.filled && c.generation == generation) {
    c.filled = false;
    c.ids.clear();
  }
}

uint64_t own_worker_reads_for_tests() { return g_own_reads.load(); }

std::vector<std::string> configured_host_names() {
  std::vector<std::string> out;
  std::string folder = remote_data_dir();
  if (folder.empty()) return out;
  for (const auto& h : load_remote_hosts(folder).hosts) out.push_back(h.alias);
  return keep_safe_aliases(out);
}

Json gather_presence(HostFileService& host_files, const std::vector<std::string>& hosts) {
  Json answer = local_answer();
  for (const auto& name : hosts) {
    auto host = normalize_host_arg(name);
    // A name that yields no host is skipped without an entry in `host_reasons`.
    if (!host || !*host) continue;
    std::optional<Json> doc;
    if (auto out = host_presence_output(host_files, **host))
      if (auto obj = json_object_in_output(*out)) doc = read_presence_doc(*obj);
    // An error document parses too, but carries a reason, so that host is treated like one that
    // printed nothing readable.
    if (doc && doc->value("reason", Json()).is_null()) {
      Json& workers = answer["workers"];
      merge_host_workers(workers, (*doc)["workers"]);
      auto& list = workers.get_ref<Json::array_t&>();
      // Merging appends new records at the end, so the order is restored after each host. When no
      // host is merged, the local document's order stays.
      std::stable_sort(list.begin(), list.end(), presence_order);
      continue;
    }
    if (!answer.contains("host_reasons")) answer["host_reasons"] = Json::object();
    // Keyed by the name as asked, not its normalized form, so the caller can match it to its
    // request.
    answer["host_reasons"][name] = kHostNoPresence;
  }
  // Done after the merges, so that own workers reported by a host are removed as well.
  drop_own_workers(answer, own_worker_ids());
  return answer;
}

PresenceAnswer presence_failed(std::string why) { return {false, {}, std::move(why), false, std::nullopt}; }

PresenceAnswer presence_answer(HostFileService& host_files, const std::vector<std::string>& hosts) {
  // Every record of the gathered answer is made by read_presence_record.
  auto read = read_record<PresenceAnswer>(gather_presence(host_files, hosts));
  if (!read) return presence_failed("the presence read failed");
  return std::move(*read);
}

}  // namespace ondrel

/*
 * Links task numbers to the merge commits that landed them. The number is read from the start of a
 * session's name, and the ledger's records become a list of tasks with their folders. A search
 * runs git log in such a folder and scans the output for a message that names the task.
 * merge_commit_for puts a process-wide cache and its mutex before that search; a direct call of
 * find_merge_commit passes both by.
 */
#include "features/tokens/task_merges.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "base/alphabetic.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace fs = std::filesystem;

// The number must open the name and end as a word: "#42 fix" and "#42: fix" give 42, while "fix
// #42", "#" and "#42nd" give none. Leading zeros are accepted, so "#042" is 42 too.
std::optional<uint64_t> task_number_in_name(std::string_view name) {
  if (!name.starts_with("#")) return std::nullopt;
  size_t i = 1;
  uint64_t n = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
    uint64_t d = static_cast<uint64_t>(name[i] - '0');
    // Tested before the multiplication, because unsigned overflow would wrap silently to another
    // task's number. With n at 1844674407370955161 a final 5 still fits (UINT64_MAX), a final 6 is
    // refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
    ++i;
  }
  if (i == 1) return std::nullopt;
  if (i < name.size()) {
    size_t j = i;
    // A whole code point is decoded, since a letter outside ASCII takes several bytes and its
    // first byte alone would not show that it is one.
    char32_t c = text::next_code_point(name, j);
    // Anything alphabetic or numeric in any script continues the word: no task.
    if (text::is_alphabetic_or_numeric(c)) return std::nullopt;
  }
  return n;
}

std::vector<std::pair<uint64_t, std::string>> ledger_task_list(const std::vector<Closed>& records) {
  std::vector<size_t> order(records.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return records[a].closed_at > records[b].closed_at; });
  std::vector<std::pair<uint64_t, std::string>> out;
  std::set<uint64_t> seen;
  // The first record seen for a task wins, which after the sort is its newest close. If #7 closed
  // at 100 in /a and at 200 in /b, the result holds (7, /b) alone.
  for (size_t i : order)
    if (auto t = task_number_in_name(records[i].name); t && seen.insert(*t).second)
      out.emplace_back(*t, records[i].cwd);
  return out;
}

namespace {

// A digit after the needle means a longer number, so "#4" is not found in "#42"; the search then
// goes on, and "#42, #4" matches at its second place.
bool names_needle(std::string_view message, std::string_view needle) {
  for (size_t at = message.find(needle); at != std::string_view::npos; at = message.find(needle, at + 1)) {
    size_t end = at + needle.size();
    if (end == message.size() || !(message[end] >= '0' && message[end] <= '9')) return true;
  }
  return false;
}

bool is_commit_id(std::string_view id) {
  if (id.size() < 7) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

std::optional<std::string> merge_in_log(std::string_view output, uint64_t task, const std::optional<std::string>& mr) {
  const std::string text = text::utf8_lossy(output);
  const std::string needle = "#" + std::to_string(task);
  std::optional<std::string> ref;
  // A reference counts only as "!" with something after it; a bare "!" or "17" is ignored and the
  // task number alone is searched.
  if (mr) {
    std::string r(text::trim(*mr));
    if (r.size() >= 2 && r[0] == '!') ref = r;
  }
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\x1e', at);
    if (end == std::string::npos) end = text.size();
    std::string_view piece(text.data() + at, end - at);
    at = end + 1;
    size_t unit = piece.find('\x1f');
    if (unit == std::string_view::npos) continue;
    // git ends each entry with a newline after the \x1e, so from the second piece on the id has a
    // line break before it. Without the trim is_commit_id would refuse it.
    std::string_view id = text::trim(piece.substr(0, unit));
    if (!is_commit_id(id)) continue;
    std::string_view message = piece.substr(unit + 1);
    if (names_needle(message, needle) || (ref && names_needle(message, *ref))) return std::string(id);
  }
  return std::nullopt;
}

std::optional<std::string> find_merge_commit(const std::string& folder, uint64_t task,
                                             const std::optional<std::string>& mr, std::chrono::milliseconds limit) {
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return std::nullopt;
  // Tried in this order, the remote's default branch first. A reference that does not exist in the
  // folder makes git fail, which leads on to the next.
  for (const char* ref : {"origin/HEAD", "origin/main", "main", "HEAD"}) {
    auto cmd = process::Command::argv("git", {"-C", folder, "log", "--merges", "--first-parent", "-n", "400",
                                              "--format=%H%x1f%B%x1e", ref, "--"});
    process::RunOptions opts;
    opts.capture_stderr = false;
    opts.time_limit = limit;
    auto run = process::run(cmd, opts);
    if (!run) return std::nullopt;  // git cannot be started
    // A run that failed, passed its time or whose output was cut gives no
    // answer: the next reference is tried.
    if (!run->success()) continue;
    // The first run that succeeds settles the answer, even when it finds nothing: later references
    // are not searched then.
    return merge_in_log(run->out, task, mr);
  }
  return std::nullopt;
}

namespace {

using Key = std::pair<std::string, uint64_t>;

// mu guards both maps. missed holds the time of the failed search in seconds, from which its age
// is judged.
struct MergeCache {
  std::mutex mu;
  std::map<Key, std::string> found;
  std::map<Key, int64_t> missed;
};
MergeCache g_cache;
// Atomic, so merge_searches_started can read it without waiting for a lock that a running git may
// hold for long.
std::atomic<uint64_t> g_searches{0};

int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// All searches of the process take turns on the cache's lock, which is held
// while git runs: two accounts never search the same task at once.
std::optional<std::string> merge_commit_for(const std::string& folder, uint64_t task,
                                            const std::optional<std::string>& mr) {
  const Key key{folder, task};
  std::lock_guard lk(g_cache.mu);
  if (auto it = g_cache.found.find(key); it != g_cache.found.end()) return it->second;
  // A miss stored at second 1000 answers until 1599; from 1600 on git is asked again, so a merge
  // made in the meantime can be found.
  if (auto it = g_cache.missed.find(key); it != g_cache.missed.end() && now_s() < it->second + 600) return std::nullopt;
  g_searches.fetch_add(1);
  std::optional<std::string> commit = find_merge_commit(folder, task, mr);
  if (commit) {
    g_cache.missed.erase(key);
    g_cache.found[key] = *commit;
  } else {
    g_cache.missed[key] = now_s();
  }
  return commit;
}

void reset_merge_cache_for_tests() {
  std::lock_guard lk(g_cache.mu);
  g_cache.found.clear();
  g_cache.missed.clear();
  g_searches.store(0);
}

uint64_t merge_searches_started() { return g_searches.load(); }

}  // namespace ondrel

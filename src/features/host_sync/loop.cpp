/*
 * Keeps an up-to-date picture of each host's worktrees by scanning them over ssh from one
 * background thread, pushing commits that are ahead and fast-forwarding clean copies on the way.
 * Remembering a non-empty target list starts the thread; each pass groups the targets by host,
 * scans and stores the result, and a pass that finds no targets ends the thread. One mutex guards
 * the shared state, which callers outside the loop read and fill too. The mutex is not recursive
 * and remote runs are slow, so it is released before any host is contacted.
 */
#include "features/host_sync/loop.hpp"

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/process.hpp"
#include "features/remote/host_script.hpp"
#include "features/remote/text_util.hpp"

namespace ondrel {

namespace {

// How many pushed branch names are remembered; the oldest go first.
constexpr size_t kPushedKept = 20;
// How long a host is left alone after a failed scan, so an unreachable one does not cost a timeout
// in every pass.
constexpr auto kRetryAfter = std::chrono::seconds(60);
constexpr auto kFullEvery = std::chrono::seconds(60);
// Longer than kFullEvery, so a host the loop scans normally has a stored full scan that is still
// young enough to be served.
constexpr auto kScanFresh = std::chrono::seconds(150);
constexpr auto kPushRetry = std::chrono::seconds(300);
constexpr auto kSameFresh = std::chrono::seconds(300);

// Atomic because the loop reads it without the mutex while set_host_sync_pause may write it from
// another thread.
std::atomic<int64_t> g_pause_ms{4000};

bool valid_loop_alias(std::string_view a) {
  if (a.empty() || a.size() > 128 || a.front() == '-') return false;
  for (char c : a)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '@' && c != '_') return false;
  return true;
}

// The pause comes before the pass, so targets remembered just now are first scanned one pause
// later. When a pass returns false it has already cleared loop_started, so this function just
// leaves.
void run_loop() {
  try {
    for (;;) {
      // Slept in slices so a shorter pause set meanwhile takes effect.
      auto start = SyncClock::now();
      while (SyncClock::now() - start < std::chrono::milliseconds(g_pause_ms.load()))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(100, g_pause_ms.load())));
      if (!host_sync_pass()) return;
    }
  } catch (const std::exception& e) {
    // The loop must be able to run again: a later tick starts a new one.
    log_line("host sync", "the loop ended: %s", e.what());
    std::lock_guard lock(host_sync_mutex());
    host_sync_state().loop_started = false;
  }
}

}  // namespace

// Function-local statics are built on first use, and the language makes that safe across threads,
// so initialization order between source files does not matter.
std::mutex& host_sync_mutex() {
  static std::mutex m;
  return m;
}

// The reference is bare: hold host_sync_mutex() for as long as it is used.
HostSyncState& host_sync_state() {
  static HostSyncState state;
  return state;
}

bool is_valid_sync_target(const Target& t) {
  if (!valid_loop_alias(t.alias) || !is_valid_remote_path(t.remote_root)) return false;
  if (t.root.empty() || t.root.front() != '/') return false;
  size_t start = 0;
  // Walks the path piece by piece and refuses a piece that is exactly "..". "/a/../b" fails, while
  // "/a/..b" passes because its piece has three characters. The bound includes the size so that a
  // final piece without a slash after it is checked as well.
  while (start <= t.root.size()) {
    size_t slash = t.root.find('/', start);
    if (slash == std::string::npos) slash = t.root.size();
    if (t.root.compare(start, slash - start, "..") == 0 && slash - start == 2) return false;
    start = slash + 1;
  }
  // Control characters: C0, DEL, and C1 (as their UTF-8 form).
  for (size_t i = 0; i < t.root.size(); ++i) {
    auto c = static_cast<unsigned char>(t.root[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // C1 characters are the byte 0xC2 followed by 0x80 to 0x9F. A no-break space, 0xC2 0xA0, is
    // therefore allowed.
    if (c == 0xc2 && i + 1 < t.root.size()) {
      auto n = static_cast<unsigned char>(t.root[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return false;
    }
  }
  return true;
}

void keep_valid_targets(std::vector<Target>& targets) {
  std::erase_if(targets, [](const Target& t) { return !is_valid_sync_target(t); });
}

// Replaces the whole list. An empty list does not stop the loop here; the next pass notices it and
// ends.
void remember_sync_targets(std::vector<Target> targets) {
  std::lock_guard lock(host_sync_mutex());
  auto& state = host_sync_state();
  state.targets = std::move(targets);
  if (state.targets.empty() || state.loop_started) return;
  // Set before the thread starts and under the lock, so two callers cannot both start a loop. It
  // is taken back if the start fails, which lets the next call try again.
  state.loop_started = true;
  if (auto t = start_named_thread("", run_loop); !t) {
    log_line("host sync", "the loop did not start: %s", t.error().c_str());
    state.loop_started = false;
  }
}

std::vector<std::string> host_roots(const std::vector<Target>& targets, const std::string& alias) {
  std::vector<std::string> roots;
  for (const auto& t : targets)
    if (t.alias == alias && !contains(roots, t.remote_root)) roots.push_back(t.remote_root);
  return roots;
}

// Pushes the worktrees that are ahead and corrects the caller's report in place, so it shows the
// state after the push without another scan. The lock is held while choosing and while recording,
// but not during the push. If the run itself fails, nothing is recorded and the report stays as
// scanned.
void push_ahead_worktrees(const std::string& alias, ScanReport& report) {
  auto now = SyncClock::now();
  std::vector<size_t> chosen;
  {
    std::lock_guard lock(host_sync_mutex());
    const auto& failures = host_sync_state().push_failures;
    for (size_t i = 0; i < report.worktrees.size(); ++i) {
      const auto& w = report.worktrees[i];
      if (worktree_state(w) != kAhead) continue;
      auto it = failures.find(w.path);
      // A refused push is held back for kPushRetry, but only for the same head. A new commit on
      // the branch lifts the bar at once, and a recorded success has no reason and so never bars.
      bool bar = it != failures.end() && it->second.reason && it->second.head == w.head &&
                 now - it->second.at <= kPushRetry;
      if (!bar) chosen.push_back(i);
    }
  }
  if (chosen.empty()) return;
  std::vector<PushLine> lines;
  for (size_t i : chosen) {
    const auto& w = report.worktrees[i];
    auto target = push_target(w);
    std::string branch = w.branch.value_or("");
    std::string dest = target.kind == PushTarget::Elsewhere ? target.name : branch;
    lines.push_back({w.path, w.head, branch, dest, !w.upstream});
  }
  // The time limit grows with the work: three worktrees get 450 seconds.
  auto run = run_host_shell(alias, push_script(lines), std::nullopt, std::chrono::seconds(150 * lines.size()));
  if (!run) return;
  const std::string answer = process::utf8_lossy(run->out);
  std::lock_guard lock(host_sync_mutex());
  auto& state = host_sync_state();
  for (auto line : lines_of(answer)) {
    size_t a = line.find('\t');
    if (a == std::string_view::npos || line.substr(0, a) != "P") continue;
    size_t b = line.find('\t', a + 1);
    if (b == std::string_view::npos) continue;
    // Answer lines read "P", index, result, parted by tabs. The index counts the lines sent, not
    // the worktrees: if worktrees 1 and 4 were chosen, index 1 means worktree 4. Malformed or
    // out-of-range lines are skipped.
    auto index = parse_unsigned<size_t>(line.substr(a + 1, b - a - 1));
    if (!index || *index >= chosen.size()) continue;
    auto& w = report.worktrees[chosen[*index]];
    const auto& dest = lines[*index].dest;
    std::string third(line.substr(b + 1));
    if (third == "ok") {
      // A push to a differently named branch leaves the configured upstream where it was, so just
      // the figures for that other branch are brought up to date.
      if (!w.branch || dest != *w.branch) {
        w.upstream_branch_head = w.head;
        w.upstream_branch_ahead = 0;
        w.upstream_branch_behind = 0;
      } else {
        w.upstream = w.head;
        w.ahead = 0;
        w.behind = 0;
        w.tracking = true;
      }
      w.unpushed = 0;
      state.pushed.push_back(dest);
      while (state.pushed.size() > kPushedKept) state.pushed.erase(state.pushed.begin());
      state.push_failures[w.path] = {w.head, std::nullopt, now};
    } else {
      std::string reason = last_nonempty_line(third);
      if (reason.empty()) reason = "origin refused the push";
      state.push_failures[w.path] = {w.head, reason, now};
    }
  }
}

// A light scan has a 30 second limit and skips the fast-forward; a full one gets 240 seconds and
// stamps full_at. Pushing is tried in both. A failed scan is returned as an error, whereas a
// failed push or fast-forward leaves the scan valid.
std::expected<HostScan, std::string> scan_host(const std::string& alias, const std::vector<std::string>& roots,
                                               bool full) {
  std::vector<std::string> words;
  for (const auto& r : roots) words.push_back(shell_quote_remote_path(r));
  auto script = host_scan_script(roots, words, full, full, false, true);
  auto run = TRY(run_host_shell(alias, script, std::nullopt, std::chrono::seconds(full ? 240 : 30)));
  auto report = TRY(read_scan_run(run));
  HostScan scan{std::move(report), std::nullopt, std::nullopt};
  if (full) scan.full_at = SyncClock::now();
  push_ahead_worktrees(alias, scan.report);
  if (full) {
    std::vector<size_t> picked;
    std::vector<WorktreeState> candidates;
    for (size_t i = 0; i < scan.report.worktrees.size(); ++i) {
      const auto& w = scan.report.worktrees[i];
      // Unknown dirty or busy states are left out, since both must be a definite No. Having no
      // commits of its own is what makes a fast-forward possible.
      if (w.branch && w.upstream && w.ahead == 0 && w.behind > 0 && w.dirty == Tri::No && w.busy == Tri::No) {
        picked.push_back(i);
        candidates.push_back(w);
      }
    }
    if (!candidates.empty()) {
      if (auto ff = run_host_shell(alias, ff_script(candidates, true), std::nullopt, std::chrono::seconds(120))) {
        FfReport got = parse_ff_output(process::utf8_lossy(ff->out));
        // These numbers index the candidates, and picked leads back to the report. The upstream
        // can be read without a test because the filter above required it.
        for (size_t done : got.done) {
          if (done >= picked.size()) continue;
          auto& w = scan.report.worktrees[picked[done]];
          w.head = *w.upstream;
          w.behind = 0;
        }
      }
    }
  }
  return scan;
}

HostScan fresh_host_scan(const std::string& alias, const std::vector<Target>& targets) {
  {
    std::lock_guard lock(host_sync_mutex());
    auto& scans = host_sync_state().scans;
    auto it = scans.find(alias);
    // A stored scan is served if its last run had no error and its full scan is under 150 seconds
    // old. A light scan does not renew that age.
    if (it != scans.end() && !it->second.error && it->second.full_at &&
        SyncClock::now() - *it->second.full_at < kScanFresh)
      return it->second;
  }
  // Must run without the lock, because scan_host takes the same mutex when it looks at push
  // failures. A failure is returned to the caller but not stored, so the next call tries again.
  auto scan = scan_host(alias, host_roots(targets, alias), true);
  if (!scan) return HostScan{{}, scan.error(), std::nullopt};
  std::lock_guard lock(host_sync_mutex());
  host_sync_state().scans[alias] = *scan;
  return *scan;
}

bool same_content_cached(const std::string& alias, const WorktreeState& mac, const WorktreeState& host,
                         const CopiesCompare& compare) {
  // One answer is kept per local path. A change to either head, the local work tree or the host's
  // dirty state alters the key and forces a new comparison, as does an age of 300 seconds.
  std::string key = mac.head + "|" + host.head + "|" + mac.work_tree.value_or("") + "|" +
                    std::to_string(static_cast<int>(host.dirty));
  {
    std::lock_guard lock(host_sync_mutex());
    auto& cache = host_sync_state().same_content;
    auto it = cache.find(mac.path);
    if (it != cache.end() && it->second.key == key && SyncClock::now() - it->second.at < kSameFresh)
      return it->second.equal;
  }
  // Comparing may be slow, so the lock is not held. With no compare function the copies count as
  // different.
  bool equal = compare ? compare(alias, mac.path, host.path) : false;
  std::lock_guard lock(host_sync_mutex());
  host_sync_state().same_content[mac.path] = {key, SyncClock::now(), equal};
  return equal;
}

HostRelation host_relation(const std::string& alias, const WorktreeState& mac, const WorktreeState& host) {
  auto run = run_host_shell(alias, relation_script(host.path, mac.head), std::nullopt, std::chrono::seconds(30));
  if (!run) return {HostRelation::Unreadable, 0};
  return read_relation(process::utf8_lossy(run->out));
}

// Returns false just when there are no targets. Everything the pass needs is copied under the lock
// first, so a target list replaced meanwhile takes effect in the next pass.
bool host_sync_pass() {
  std::map<std::string, std::vector<std::string>> hosts;
  std::map<std::string, std::optional<SyncClock::time_point>> full_at;
  std::map<std::string, SyncClock::time_point> retry_after;
  {
    std::lock_guard lock(host_sync_mutex());
    auto& state = host_sync_state();
    if (state.targets.empty()) {
      // Cleared under the same lock that saw the empty list. A caller adding targets either comes
      // earlier and is seen here, or comes later and starts a new loop.
      state.loop_started = false;
      return false;
    }
    for (const auto& t : state.targets) {
      auto& roots = hosts[t.alias];
      if (!contains(roots, t.remote_root)) roots.push_back(t.remote_root);
    }
    for (const auto& [alias, roots] : hosts) {
      auto it = state.scans.find(alias);
      full_at[alias] = it == state.scans.end() ? std::nullopt : it->second.full_at;
    }
    retry_after = state.retry_after;
  }
  for (const auto& [alias, roots] : hosts) {
    auto now = SyncClock::now();
    if (auto it = retry_after.find(alias); it != retry_after.end() && it->second > now) continue;
    // With a pause of 4 seconds, most passes are light, and the first one at least 60 seconds
    // after the last full scan is full again.
    bool full = !full_at[alias] || now - *full_at[alias] >= kFullEvery;
    auto scan = scan_host(alias, roots, full);
    std::lock_guard lock(host_sync_mutex());
    auto& state = host_sync_state();
    if (!scan) {
      state.retry_after[alias] = SyncClock::now() + kRetryAfter;
      // Sets the error alone: the last good report and its full_at stay available beside it.
      state.scans[alias].error = scan.error();
      continue;
    }
    if (!full) {
      if (auto old = state.scans.find(alias); old != state.scans.end()) {
        // A light scan takes these values from the stored one. Dirty and busy are carried over
        // only where path and head both match, since a moved head makes the old answers stale. If
        // the stored scan was dropped meanwhile, full_at stays empty and the next pass is full.
        scan->full_at = old->second.full_at;
        scan->report.fetch_failed = old->second.report.fetch_failed;
        for (auto& w : scan->report.worktrees)
          for (const auto& o : old->second.report.worktrees)
            if (o.path == w.path && o.head == w.head) {
              w.dirty = o.dirty;
              w.busy = o.busy;
              break;
            }
      }
    }
    state.retry_after.erase(alias);
    state.scans[alias] = std::move(*scan);
  }
  return true;
}

void set_host_sync_pause(std::chrono::milliseconds pause) { g_pause_ms = pause.count(); }

bool host_sync_loop_running() {
  std::lock_guard lock(host_sync_mutex());
  return host_sync_state().loop_started;
}

void reset_host_sync_state() {
  std::lock_guard lock(host_sync_mutex());
  auto& state = host_sync_state();
  // The flag survives the reset because the thread does. Clearing it would let the next remembered
  // targets start a second loop beside the first.
  bool running = state.loop_started;
  state = HostSyncState{};
  state.loop_started = running;
}

}  // namespace ondrel

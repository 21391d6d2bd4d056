/*
 * One tick scans this computer's checkouts, moves forward those that can follow origin, and turns
 * what still differs between them, the hosts and origin into a list of drifts. The run fills a
 * pass record with the scan, the moved paths and the blocked files. The decision half then walks
 * the targets and gives each pair of copies on one branch at most one drift, after which old
 * leftovers are folded together. The local scan is not repeated after the moves, so the decision
 * corrects moved worktrees from the pass record. Push failures and pushed branches come from state
 * shared under the host sync mutex.
 */
#include "features/host_sync/tick.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "base/failure.hpp"
#include "base/process.hpp"
#include "features/remote_move/copy_state.hpp"

namespace ondrel {

namespace {

std::string commits_word(uint32_t n) { return n == 1 ? "commit" : "commits"; }

// Answers a failure only while the host's copy is still at the commit it was recorded for; once
// the head moves, the old reason no longer counts. It takes the shared mutex itself, so it is
// called without holding it.
std::optional<std::string> recorded_push_failure(const std::string& path, const std::string& head) {
  std::lock_guard lock(host_sync_mutex());
  const auto& failures = host_sync_state().push_failures;
  auto it = failures.find(path);
  if (it == failures.end() || it->second.head != head || !it->second.reason) return std::nullopt;
  return it->second.reason;
}

// Decides the drifts of one target and appends them to `out`. All members but `matched` are
// references, so a Decider must not outlive the pass, scan and result it was built over.
struct Decider {
  const Target& t;
  const MacPass& mac;
  const HostScan& scan;
  const CopiesCompare& compare;
  std::vector<Drift>& out;
  std::set<std::string> matched;

  // `host_path` stays null when the host has no copy on the branch; fold_leftovers later
  // recognises leftovers by that.
  Drift base(const std::string& path, const std::optional<std::string>& host_path, const std::string& branch) const {
    Drift d;
    d.alias = t.alias;
    d.root = t.root;
    d.path = path;
    d.host_path = host_path;
    d.branch = branch;
    return d;
  }
  // Takes the drift by value, so a caller can build one base and hand it to whichever branch
  // applies. `blocked` is the sentence on what stands in the way, null when nothing does.
  void add(Drift d, DriftKind kind, std::string text, std::optional<std::string> blocked, uint32_t commits = 0) {
    d.kind = kind;
    d.text = std::move(text);
    d.blocked = std::move(blocked);
    d.commits = commits;
    out.push_back(std::move(d));
  }
  // Uses the project's root as the path, which also keeps these drifts out of the folding of
  // leftovers.
  void project_wide(DriftKind kind, std::string text, std::optional<std::string> blocked) {
    add(base(t.root, std::nullopt, ""), kind, std::move(text), std::move(blocked));
  }

  // An adoptable copy drops the caller's `blocked`: its files already match origin's, so the
  // host's own state is no obstacle to it.
  void changes_drift(const Drift& d, const WorktreeState& w, std::optional<std::string> blocked) {
    if (can_adopt(w))
      add(d, DriftKind::MacAdopt,
          "this computer's uncommitted files on " + *w.branch + " are already committed on origin.", std::nullopt);
    else add(d, DriftKind::MacChanges, "this computer has changes " + t.label + " doesn't.", std::move(blocked));
  }

  // The protected-branch sentence takes precedence over the host's note, so on main a host with
  // uncommitted changes is not mentioned.
  void mac_ahead(const Drift& d, const std::string& branch, uint32_t n, std::optional<std::string> host_note) {
    std::optional<std::string> blocked =
        is_protected_branch(branch)
            ? std::optional<std::string>(branch + " is pushed by the lead only; merge this computer's commits on " +
                                         t.label + ".")
            : std::move(host_note);
    add(d, DriftKind::MacAhead,
        "this computer has " + std::to_string(n) + " " + commits_word(n) + " " + t.label + " doesn't.",
        std::move(blocked), n);
  }

  void diverged_with_host(const Drift& d, const std::string& branch) {
    add(d, DriftKind::Diverged, t.label + " and this computer both have work of their own on " + branch + ".",
        "Merge them on " + t.label + ": bring this computer's work there by hand, then this copy follows again.");
  }

  // Works on a copy of the scanned state and returns at the first case that explains the
  // difference, so the order of the checks is the order of importance. A blocked file comes first,
  // then a failed push, then a missing host copy, then the comparison of the two heads.
  void decide_mac(WorktreeState w) {
    // The scan predates the move. A worktree scanned as 3 behind and then moved must count as 0
    // behind, clean and at its upstream commit, or it would be reported as still lagging.
    if (contains(mac.fast_forwarded, w.path)) {
      w.behind = 0;
      w.dirty = Tri::No;
      if (w.upstream) w.head = *w.upstream;
    }
    const WorktreeState* h = nullptr;
    if (w.branch)
      for (const auto& hw : scan.report.worktrees)
        if (hw.root == t.remote_root && hw.branch == w.branch) {
          h = &hw;
          break;
        }
    // Marked before any return below, so decide_host skips this copy even when no drift comes out
    // of the pair.
    if (h) matched.insert(h->path);
    Drift d = base(w.path, h ? std::optional<std::string>(h->path) : std::nullopt, w.branch.value_or(""));
    for (const auto& [path, file] : mac.blocked) {
      if (path != w.path) continue;
      std::string branch = w.branch.value_or("");
      add(d, DriftKind::MacBlocked,
          "this computer's " + branch + " did not follow origin: it has a local " + file + " that origin now adds.",
          "Move this computer's " + file + " away (it is never overwritten); then the copy follows again.");
      return;
    }
    if (!w.branch) return;
    const std::string& branch = *w.branch;
    bool changes = w.dirty == Tri::Yes;
    // Equal uncommitted work on both sides at the same commit is no difference. The heads are
    // compared first, so the contents are looked at only when they can settle the question.
    if (changes && h && h->head == w.head && same_content_cached(t.alias, w, *h, compare)) changes = false;
    if (h) {
      if (auto note = recorded_push_failure(h->path, h->head)) {
        add(d, DriftKind::PushFailed, t.label + " could not push " + branch + " to origin.", *note, to_push(*h));
        return;
      }
    }
    if (!h) {
      // Without a host copy, origin is the other side. Commits both ways come first, then
      // uncommitted changes, then unpushed commits: a copy with changes and 2 commits is reported
      // once, as changes.
      if (w.ahead > 0 && w.behind > 0) {
        add(d, DriftKind::Diverged, "this computer and origin both have commits of their own on " + branch + ".",
            "Merge them on " + branch + "; this copy follows again then.");
        return;
      }
      std::string note = t.label + " has no worktree on " + branch + ".";
      if (changes) return changes_drift(d, w, note);
      if (uint32_t n = to_push(w); n > 0)
        add(d, DriftKind::MacAhead,
            "this computer has " + std::to_string(n) + " " + commits_word(n) + " " + t.label + " doesn't.", note, n);
      return;
    }
    std::optional<std::string> host_note;
    if (h->dirty == Tri::Yes) host_note = t.label + "'s copy has uncommitted changes of its own.";
    if (h->head == w.head) {
      if (changes) changes_drift(d, w, host_note);
      return;
    }
    // Ahead, in step and behind are the states in which the host's copy needs no action from the
    // person; the others, such as diverged or lead only, need a closer look.
    int hs = worktree_state(*h);
    bool host_normal = hs == kAhead || hs == kInStep || hs == kBehind;
    // With nothing of its own here and an ordinary host copy there is no drift, even if the heads
    // differ, and the relation need not be worked out.
    if (host_normal && !changes && to_push(w) == 0 && w.busy != Tri::Yes) return;
    auto rel = host_relation(t.alias, w, *h);
    switch (rel.kind) {
      case HostRelation::Same:
        if (changes) changes_drift(d, w, host_note);
        return;
      case HostRelation::HostAhead:
        if (changes) {
          // Within a tick, a copy that still qualifies here is one whose adopt script did not
          // confirm; a confirmed one was set clean at the top.
          if (can_adopt(w)) return changes_drift(d, w, std::nullopt);
          add(d, DriftKind::Diverged,
              t.label + " has " + std::to_string(rel.n) + " " + commits_word(rel.n) +
                  " this computer doesn't, and this computer has changes of its own.",
              "Commit or discard this computer's changes first; then Bring together takes the host's commits.", rel.n);
          return;
        }
        // Host commits alone are reported only for a host state outside the ordinary three.
        if (host_normal) return;
        add(d, DriftKind::HostAhead,
            t.label + " has " + std::to_string(rel.n) + " " + commits_word(rel.n) + " this computer doesn't.",
            w.busy == Tri::Yes ? std::optional<std::string>("A merge or rebase is in progress on this computer.")
                               : std::nullopt,
            rel.n);
        return;
      case HostRelation::MacAhead: return mac_ahead(d, branch, rel.n, host_note);
      case HostRelation::Diverged: return diverged_with_host(d, branch);
      // With this answer the counts against origin decide. For example, 2 commits to push here and
      // a host 0 ahead gives MacAhead with 2; a host that is 1 ahead gives Diverged.
      case HostRelation::NoMac:
        if (uint32_t n = to_push(w); n > 0 && h->ahead == 0) return mac_ahead(d, branch, n, host_note);
        return diverged_with_host(d, branch);
      // An unreadable relation gives no drift rather than a guessed one.
      case HostRelation::Unreadable: return;
    }
  }

  // Handles host copies no worktree here was paired with. A failed push, lead-only commits or a
  // divergence from origin is reported; other states pass silently, since there is no copy here to
  // differ from.
  void decide_host(const WorktreeState& h) {
    if (!h.branch) return;
    const std::string& branch = *h.branch;
    Drift d = base(h.path, h.path, branch);
    if (auto note = recorded_push_failure(h.path, h.head)) {
      add(d, DriftKind::PushFailed, t.label + " could not push " + branch + " to origin.", *note, to_push(h));
      return;
    }
    int state = worktree_state(h);
    if (state == kLeadOnly) {
      if (uint32_t n = to_push(h); n > 0)
        add(d, DriftKind::HostAhead,
            t.label + " has " + std::to_string(n) + " " + commits_word(n) + " on " + branch + " origin doesn't.",
            branch + " is pushed by the lead only.", n);
    } else if (state == kDiverged) {
      auto target = push_target(h);
      // Names the branch the copy really pushes to: a local `login` set to push to `feat/login`
      // gets a sentence about origin's `feat/login`.
      std::string other = target.kind == PushTarget::Elsewhere ? target.name : branch;
      add(d, DriftKind::Diverged,
          t.label + "'s " + branch + " and origin's " + other + " both have commits of their own.",
          "Merge origin's " + other + " on " + t.label + "; nothing is ever force-pushed.", to_push(h));
    }
  }
};

// Replaces the drifts of worktrees without a host copy by one summary per root: three such
// worktrees under a root become a single drift saying "3 old worktrees". The root checkout itself
// is exempt, and so are other kinds, such as a blocked file.
void fold_leftovers(std::vector<Drift>& drifts) {
  // Keeps the roots in the order they were first met; walking the map instead would sort them by
  // name.
  std::vector<std::pair<std::string, std::string>> order;  // root, alias
  std::map<std::string, uint32_t> counts;
  std::vector<Drift> kept;
  for (auto& d : drifts) {
    bool leftover = !d.host_path && d.path != d.root &&
                    (d.kind == DriftKind::MacAhead || d.kind == DriftKind::MacChanges || d.kind == DriftKind::Diverged);
    if (!leftover) {
      kept.push_back(std::move(d));
      continue;
    }
    if (!counts.contains(d.root)) order.emplace_back(d.root, d.alias);
    ++counts[d.root];
  }
  for (const auto& [root, alias] : order) {
    uint32_t n = counts[root];
    Drift d;
    d.alias = alias;
    d.root = root;
    d.path = root;
    d.kind = DriftKind::MacBlocked;
    d.text = std::to_string(n) + " old worktree" + (n == 1 ? "" : "s") + " on this computer never moved to the host";
    d.blocked = "Leftovers from before the move: Move everything brings what is still wanted, the rest can go.";
    kept.push_back(std::move(d));
  }
  drifts = std::move(kept);
}

}  // namespace

std::string_view drift_kind_name(DriftKind kind) { return case_text(kind); }

Json drift_json(const Drift& d) { return write_record(d); }

Json sync_result_json(const SyncResult& r) { return write_record(r); }

void decide_drifts(const std::vector<Target>& targets, const MacPass& mac, SyncResult& result,
                   const CopiesCompare& compare) {
  // One scan per host alias, made at its first target and reused by later ones. It is made with
  // the full target list, so it can serve them too.
  std::map<std::string, HostScan> scans;
  for (const auto& t : targets) {
    static const HostScan kNoScan;
    // Problems of this computer are reported before the host is read, so this Decider gets an
    // empty scan; project_wide does not look at it. The static keeps the reference valid.
    Decider dec{t, mac, kNoScan, compare, result.drift, {}};
    if (contains(mac.report.fetch_failed, t.root))
      dec.project_wide(DriftKind::FetchFailed, "this computer could not fetch origin; its copies are not following.",
                       "Check this computer's git access to origin (a key or VPN); the next minute tries again.");
    if (contains(mac.report.bad_roots, t.root))
      dec.project_wide(DriftKind::FetchFailed, "this computer's checkout is missing or no repository.", t.root);
    auto it = scans.find(t.alias);
    if (it == scans.end()) it = scans.emplace(t.alias, fresh_host_scan(t.alias, targets)).first;
    Decider d{t, mac, it->second, compare, result.drift, {}};
    if (it->second.error) {
      d.project_wide(DriftKind::FetchFailed, t.label + " could not be read; nothing is synced with it now.",
                     *it->second.error);
      // Without a scan, every worktree here would look as if the host had no copy of it, so the
      // comparison is skipped for this target.
      continue;
    }
    if (contains(it->second.report.fetch_failed, t.remote_root))
      d.project_wide(DriftKind::FetchFailed, t.label + " could not fetch origin.",
                     "Check " + t.label + "'s git access to origin (its deploy key).");
    if (contains(it->second.report.bad_roots, t.remote_root))
      d.project_wide(DriftKind::FetchFailed,
                     t.label + " has no repository at " + t.remote_root + " (or it is outside ~/src).", t.remote_root);
    // This loop must come first: it fills `matched`, which the host loop uses to leave out copies
    // already paired.
    for (const auto& w : mac.report.worktrees)
      if (w.root == t.root) d.decide_mac(w);
    for (const auto& h : it->second.report.worktrees)
      if (h.root == t.remote_root && !d.matched.contains(h.path)) d.decide_host(h);
  }
  fold_leftovers(result.drift);
  // Locked only after the loop, because recorded_push_failure takes the same mutex while drifts
  // are being decided.
  std::lock_guard lock(host_sync_mutex());
  result.pushed = host_sync_state().pushed;
}

std::expected<SyncResult, std::string> host_sync_tick_run(std::vector<Target> targets, bool fetch) {
  keep_valid_targets(targets);
  // Remembered before the early return, so an empty list is passed on as well.
  remember_sync_targets(targets);
  SyncResult result;
  if (targets.empty()) return result;

  std::vector<std::string> roots;
  for (const auto& t : targets) roots.push_back(t.root);
  // Targets on different hosts may share a root. unique drops only neighbours, hence the sort: b,
  // a, b becomes a, b, and the root is scanned once.
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  auto run = TRY(run_local_shell(scan_script(roots, fetch, true, true), std::nullopt, std::chrono::seconds(300)));
  auto report = TRY(read_scan_run(run));
  MacPass mac{std::move(report), {}, {}};
  for (const auto& w : mac.report.worktrees) result.mirrors.emplace_back(w.root, w.path);

  std::vector<WorktreeState> candidates;
  // Only a clean copy with no commits of its own may move forward. An Unknown answer for dirty or
  // busy fails the test for No, so a copy that could not be judged stays where it is.
  for (const auto& w : mac.report.worktrees)
    if (w.branch && w.upstream && w.ahead == 0 && w.behind > 0 && w.dirty == Tri::No && w.busy == Tri::No)
      candidates.push_back(w);
  if (!candidates.empty()) {
    auto ff = TRY(run_local_shell(ff_script(candidates, false), std::nullopt, std::chrono::seconds(120)));
    // The output names worktrees by their position in `candidates`, so that list must not be
    // reordered or filtered between building the script and reading its answer. Positions beyond
    // its end are ignored.
    auto got = parse_ff_output(process::utf8_lossy(ff.out));
    // The flags collapse repeats and restore candidate order: positions 2, 0, 2 yield worktrees 0
    // and 2, each once.
    std::vector<bool> done(candidates.size(), false);
    for (size_t i : got.done)
      if (i < candidates.size()) done[i] = true;
    for (size_t i = 0; i < candidates.size(); ++i)
      if (done[i]) {
        mac.fast_forwarded.push_back(candidates[i].path);
        result.fast_forwarded.push_back(*candidates[i].branch);
      }
    for (const auto& [i, file] : got.kept)
      if (i < candidates.size()) mac.blocked.emplace_back(candidates[i].path, file);
  }
  // These worktrees are dirty and the candidates above were clean, so the two sets do not overlap
  // and the scan still describes this one.
  for (const auto& w : mac.report.worktrees) {
    if (!can_adopt(w)) continue;
    auto adopt = TRY(run_local_shell(adopt_script(w), std::nullopt, std::chrono::seconds(120)));
    // Without the marker the worktree is not listed as moved, and the decision sees it with its
    // uncommitted files as scanned.
    if (adopt.out.find("@@ok") != std::string::npos) {
      mac.fast_forwarded.push_back(w.path);
      result.fast_forwarded.push_back(*w.branch);
    }
  }
  decide_drifts(targets, mac, result,
                [](const std::string& alias, const std::string& mac_path, const std::string& host_path) {
                  return move::copies_same_files(alias, mac_path, host_path);
                });
  return result;
}

}  // namespace ondrel

/*
 * Records which files a session changed, turn by turn, by comparing snapshots of its worktree.
 * mark_turn_record opens and closes turns, record_tool_phase compares the trees before and after a
 * shell command and adds the changed paths, and touch_paths adds paths named directly. Commands in
 * progress live in running_commands() under its own mutex, while the session's index is loaded,
 * changed and saved under review_store_lock(). Where both are held, the store lock is taken first.
 * handle_review_hook turns hook posts into calls of record_tool_phase.
 */
#include "features/review/recording.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/places.hpp"
#include "features/review/state.hpp"

namespace ondrel::review {

namespace {

uint32_t new_turn_number(SessionIndex& index) {
  uint32_t after_last = index.turns.empty() ? 1 : index.turns.back().n + 1;
  // Dropped turns do not free their numbers: with next at 5 and turn 3 the last one left, the new
  // turn is 5 and next becomes 6.
  uint32_t n = std::max({index.next, after_last, 1u});
  index.next = n + 1;
  return n;
}

// Counts are written once, when a turn first has an end. A listing that
// fails counts as no files, so that turn is dropped with the empty ones.
void fill_counts(HostFileService& host_files, const Host& host, const std::string& root, SessionIndex& index) {
  for (auto& t : index.turns) {
    // An open turn has nothing to compare yet, and a turn with files set has been counted before.
    if (!t.end || t.files) continue;
    auto files = turn_files(host_files, host, root, t.start, *t.end, t.touched);
    static const std::vector<TurnFile> kNoFiles;
    uint32_t own = 0, add = 0, del = 0, outside = 0;
    for (const auto& f : files ? *files : kNoFiles) {
      if (f.own) {
        ++own;
        add += f.add;
        del += f.del;
      } else {
        ++outside;
      }
    }
    t.files = own;
    t.add = add;
    t.del = del;
    t.outside = outside;
  }
}

std::mutex g_saver_mu;
TurnPointSaver g_saver;

void keep_turn_point(const Host& host, const std::string& id, const std::string& root, const std::string& tree,
                     uint64_t at) {
  TurnPointSaver saver;
  {
    // The saver is copied under the lock and called outside it, so a slow saver does not block
    // set_turn_point_saver, nor does one that calls it deadlock.
    std::lock_guard lock(g_saver_mu);
    saver = g_saver;
  }
  if (saver) saver(host, id, root, tree, at);
}

// The session's turn runs in (host, root) from a "start" mark until an
// "end" mark.
void note_running_turn(const Host& host, const std::string& id, const std::string& root, const std::string& phase) {
  if (phase != "start" && phase != "end") return;
  auto& table = running_turns();
  std::lock_guard lock(table.mu);
  if (phase == "start") table.turns[id] = make_place_key(host, root);
  else table.turns.erase(id);
}

}  // namespace

void set_turn_point_saver(TurnPointSaver saver) {
  std::lock_guard lock(g_saver_mu);
  g_saver = std::move(saver);
}

RunningCommands& running_commands() {
  static RunningCommands table;
  return table;
}

std::expected<Json, Failure> mark_turn(HostFileService& host_files, const Host& host, const std::string& id,
                                       const std::string& folder, const std::string& phase) {
  auto turn = TRY(mark_turn_record(host_files, host, id, folder, phase));
  return write_record(turn);
}

std::expected<std::optional<TurnRecord>, Failure> mark_turn_record(HostFileService& host_files, const Host& host,
                                                                   const std::string& id, const std::string& folder,
                                                                   const std::string& phase) {
  auto root = worktree_root(host_files, host, folder);
  // A folder without a worktree is no failure: the mark answers with no turn and saves nothing.
  if (!root) return std::nullopt;
  // Taken before the snapshot, so this tree is at least as new as now1. The start branch relies on
  // that when it compares a command's tree_at with it.
  const uint64_t now1 = now_ms();
  // The snapshot is made before the store lock is taken, so other recorders do not wait for it.
  auto tree = TRY(snapshot_worktree_tree(host_files, host, *root));
  if (phase == "start") keep_turn_point(host, id, *root, tree, now1);

  std::lock_guard store(review_store_lock());
  auto loaded = TRY(load_review_index(id));
  note_running_turn(host, id, *root, phase);
  SessionIndex index = std::move(loaded);
  // The session has moved to another host or worktree, where its old trees cannot be compared. The
  // index starts afresh but the numbering goes on: next 4 with a last turn 6 gives 7.
  if (!index_matches_place(index, host, *root)) {
    SessionIndex fresh = fresh_index(id);
    fresh.root = *root;
    fresh.host = host;
    fresh.next = index.next;
    if (!index.turns.empty()) fresh.next = std::max(fresh.next, index.turns.back().n + 1);
    index = std::move(fresh);
  }

  // A start with no open turn drains nothing: every command still running
  // then began after the last mark, within the turn this mark opens, and
  // its own end records it.
  const bool opens_after_end = phase == "start" && !open_turn(index);
  std::vector<RunningCommand> drained;
  std::optional<FirstStart> first;
  {
    auto& table = running_commands();
    std::lock_guard lock(table.mu);
    // Every mark takes the first start away, even one that makes no use of it, so it can only
    // shape the first mark after that command.
    if (auto it = table.first_starts.find(id); it != table.first_starts.end()) {
      first = std::move(it->second);
      table.first_starts.erase(it);
    }
    if (!opens_after_end)
      for (auto it = table.entries.begin(); it != table.entries.end();) {
        if (it->first.first == id) {
          drained.push_back(it->second);
          it = table.entries.erase(it);
        } else {
          ++it;
        }
      }
  }
  for (const auto& c : drained) {
    // A command from another worktree is drained too, but its tree has nothing in common with this
    // one. The paths must be added before the steps below close the open turn and empty
    // index.loose. A comparison that fails is passed over and does not fail the mark.
    if (!same_worktree(c.place, worktree_key(host, *root))) continue;
    if (auto paths = changed_paths(host_files, host, *root, c.start_tree, tree)) add_touched(index, *paths);
  }

  const uint64_t now2 = now_ms();
  std::optional<uint32_t> chosen;
  if (phase == "end") {
    if (auto* open = open_turn(index)) {
      open->end = tree;
      open->ended = now2;
      chosen = open->n;
    } else {
      // An end without an open turn still records work: if the last known tree is A and the
      // worktree is now B, a turn from A to B is made, with equal start and end times. If nothing
      // changed, there is no turn.
      std::optional<std::string> prev = index.base;
      if (!prev && !index.turns.empty()) prev = index.turns.back().end;
      if (prev && *prev != tree) {
        TurnRecord t;
        t.n = new_turn_number(index);
        t.start = *prev;
        t.end = tree;
        t.started = now2;
        t.ended = now2;
        t.touched = std::move(index.loose);
        index.loose.clear();
        chosen = t.n;
        index.turns.push_back(std::move(t));
      }
    }
  } else if (phase == "start") {
    auto* open = open_turn(index);
    // A second start on an unchanged worktree is the same turn and answers with its number.
    if (open && open->start == tree) {
      chosen = open->n;
    } else {
      // The turn left open ends at the very tree where the next begins, so no change falls between
      // them.
      if (open) {
        open->end = tree;
        open->ended = now2;
      }
      TurnRecord t;
      t.n = new_turn_number(index);
      t.start = tree;
      t.started = now2;
      // The agent ran a command of this turn before its start was marked:
      // the turn starts where that command found the worktree, when that
      // tree is no newer than this mark's own.
      if (!open && first && same_worktree(first->place, worktree_key(host, *root)) && first->tree_at <= now1 &&
          (now1 > first->started ? now1 - first->started : 0) < kCommandLifetimeMs) {
        // Starting from the command's tree keeps what it changed before this mark inside the turn.
        // With the command stored at 9,000 and now2 at 10,000, the turn starts at 9,000.
        t.start = first->tree;
        t.started = std::min(now2, first->started);
        t.uncertain = first->slow;
      }
      t.touched = std::move(index.loose);
      index.loose.clear();
      chosen = t.n;
      index.turns.push_back(std::move(t));
    }
  }

  fill_counts(host_files, host, *root, index);
  // The base is taken before empty turns are removed. A turn without files still moves it forward,
  // so a later end without a start compares with the newest closed tree.
  for (auto it = index.turns.rbegin(); it != index.turns.rend(); ++it)
    if (it->end) {
      index.base = it->end;
      break;
    }
  std::erase_if(index.turns, [](const TurnRecord& t) { return t.end && t.files && *t.files == 0; });
  if (index.turns.size() > kMaxTurns) index.turns.erase(index.turns.begin(), index.turns.end() - kMaxTurns);

  // The turn is looked up by number because the vector has been changed since it was chosen. One
  // that was just dropped for having no files of its own gives an empty answer.
  std::optional<TurnRecord> answer;
  if (chosen)
    for (const auto& t : index.turns)
      if (t.n == *chosen) answer = t;
  TRY(save_review_index(index));
  return answer;
}

std::expected<void, Failure> touch_paths(HostFileService& host_files, const Host& host, const std::string& id,
                                         const std::string& folder, const std::vector<std::string>& paths) {
  auto root = worktree_root(host_files, host, folder);
  if (!root) return {};
  std::vector<std::string> rel;
  for (const auto& p : paths)
    if (auto r = normalize_touched_path(host_files, host, folder, *root, p)) rel.push_back(*r);
  if (rel.empty()) return {};
  std::lock_guard store(review_store_lock());
  auto index = TRY(load_review_index(id));
  // Paths are relative to one worktree, so an index that belongs to another place is left alone
  // and the call still succeeds.
  if (!index_matches_place(index, host, *root)) return {};
  add_touched(index, rel);
  return save_review_index(index);
}

std::expected<void, Failure> record_tool_phase(HostFileService& host_files, const Host& host, const std::string& id,
                                               const std::string& folder, const std::string& phase,
                                               const std::string& tool_id, const SteadyNow& clock) {
  auto& table = running_commands();
  const auto key = std::make_pair(id, tool_id);
  if (phase == "start") {
    auto root = worktree_root(host_files, host, folder);
    if (!root) return {};
    const auto began = read_clock(clock);
    const auto place = worktree_key(host, *root);
    std::string start;
    uint64_t tree_at = 0;
    const uint64_t now = now_ms();
    // A recent snapshot of the same worktree saves making a new one. tree_at keeps that snapshot's
    // own time, not the present, because the next start mark judges the tree's age by it. An age
    // that would be negative counts as 0.
    if (auto last = last_snapshot(place); last && (now > last->at ? now - last->at : 0) <= kSnapshotReuseMs) {
      start = last->tree;
      tree_at = last->at;
    } else {
      auto tree = TRY(snapshot_worktree_tree(host_files, host, *root));
      start = tree;
      tree_at = now_ms();
    }
    {
      const uint64_t stored = now_ms();
      std::lock_guard lock(table.mu);
      // Commands whose end never came would otherwise stay in the table, so each new start clears
      // out the expired ones.
      std::erase_if(table.entries, [&](const auto& e) {
        return (stored > e.second.started ? stored - e.second.started : 0) >= kCommandLifetimeMs;
      });
      std::erase_if(table.first_starts, [&](const auto& e) {
        return (stored > e.second.started ? stored - e.second.started : 0) >= kCommandLifetimeMs;
      });
      table.entries[key] = RunningCommand{start, place, stored};
      // try_emplace keeps the earliest command since the last mark, while the line above replaces
      // an entry with the same key.
      table.first_starts.try_emplace(id, FirstStart{start, place, tree_at, stored, false});
    }
    const auto took = read_clock(clock) - began;
    if (took > std::chrono::milliseconds(kSlowStartMs)) {
      {
        std::lock_guard lock(table.mu);
        // A mark may have taken the first start since the lock was released, so it is looked up
        // again.
        if (auto it = table.first_starts.find(id); it != table.first_starts.end()) it->second.slow = true;
      }
      // A slow start snapshot may have caught others' changes after the
      // command began; the turn says its own files may include them.
      std::lock_guard store(review_store_lock());
      auto index = TRY(load_review_index(id));
      if (index_matches_place(index, host, *root))
        if (auto* open = open_turn(index)) {
          open->uncertain = true;
          return save_review_index(index);
        }
    }
    return {};
  }
  // A denied command did not run, so its entry goes without a second snapshot.
  if (phase == "denied") {
    std::lock_guard lock(table.mu);
    table.entries.erase(key);
    return {};
  }
  if (phase != "end") return {};
  RunningCommand entry;
  {
    std::lock_guard lock(table.mu);
    auto it = table.entries.find(key);
    // Without an entry there is no tree to compare with. This is the normal case for a command
    // that a mark has already drained: the mark recorded its paths, and this end adds nothing.
    if (it == table.entries.end()) return {};
    entry = std::move(it->second);
    table.entries.erase(it);
  }
  // The place stored at the start counts, not the folder given with the end, so a command that
  // finishes in another folder is compared with the worktree it began in.
  auto checked = TRY(normalize_host_arg(entry.place.first));
  const Host& on = checked;
  const std::string& root = entry.place.second;
  auto end = TRY(snapshot_worktree_tree(host_files, on, root));
  auto paths = TRY(changed_paths(host_files, on, root, entry.start_tree, end));
  if (paths.empty()) return {};
  std::lock_guard store(review_store_lock());
  auto index = TRY(load_review_index(id));
  if (!index_matches_place(index, on, root)) return {};
  add_touched(index, paths);
  return save_review_index(index);
}

void handle_review_hook(HostFileService& host_files, const Json& post, bool settings_route) {
  init_review_undo_dir();
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = post.find(key);
    if (it == post.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const std::string event = text_of("hook_event_name").value_or("");
  // Any other event counts as an end, also a post without an event name.
  const std::string phase = event == "PreToolUse" ? "start" : event == "PermissionDenied" ? "denied" : "end";
  const std::string id = text_of("ws_session").value_or("");
  // Commands without an id share one key per session, so a later start replaces an earlier one.
  const std::string tool_id = text_of("tool_use_id").value_or("bash");
  const std::string folder = text_of("cwd").value_or("");
  if (!check_session_id(id)) return;
  Host host;
  if (phase == "start") {
    std::optional<std::string> found;
    // Three cases differ here: a remembered host is used, a remembered "no host" stays empty
    // without asking the index, and only a session not remembered at all falls back to the place
    // saved in its index.
    if (auto remembered = remembered_session_host(id)) {
      if (*remembered) found = **remembered;
    } else if (auto index = load_review_index(id); index && !index->root.empty()) {
      if (index->host) found = *index->host;
    }
    if (found) {
      auto checked = normalize_host_arg(found);
      if (!checked) return;
      host = *checked;
    }
    // Posts on the settings' route come from hosts' bridges: one that names
    // no host is not this computer's to record.
    if (!host && settings_route) return;
  }
  // There is no caller to answer, so a failure goes to the log.
  if (auto r = record_tool_phase(host_files, host, id, folder, phase, tool_id); !r)
    log_line("", "review shell %s: %s", phase.c_str(), r.error().sentence.c_str());
}

}  // namespace ondrel::review

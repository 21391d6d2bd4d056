/*
 * Works through one cleaning pass stage by stage, with run_janitor_pass adding what each stage did
 * to a single JanitorResult. A machine that cannot be handled leaves a note in `skipped` and the
 * loop goes on to the next one. The order matters at the end: the earlier run's process file has
 * to be read before record_live_processes may replace it. Two things outlive a pass: the published
 * live set, guarded by a mutex for readers on other threads, and the flag that lets the hang-up
 * happen once per process.
 */
#include "features/host_hygiene/janitor.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/log.hpp"
#include "features/host_hygiene/host_ends.hpp"

namespace ondrel::host_hygiene {

namespace {

std::mutex g_live_mu;
std::set<std::string> g_live;
std::atomic<bool> g_hung_up_once{false};

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

}  // namespace

Json JanitorResult::to_json() const { return write_record(*this); }

std::set<std::string> live_session_set() {
  std::lock_guard lk(g_live_mu);
  return g_live;
}

JanitorResult run_janitor_pass(const JanitorInput& in) {
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    if (in.elapsed) return in.elapsed();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  };
  JanitorResult r;
  std::set<std::string> live_ids;
  for (const auto& [id, pid] : in.live) live_ids.insert(id);
  std::set<std::string> known(in.sessions.begin(), in.sessions.end());
  // Running sessions count as known even when the session list lacks them, or the last stage would
  // take their keepers for orphans.
  known.insert(live_ids.begin(), live_ids.end());
  std::set<std::string> tags;
  for (const auto& id : in.sessions)
    if (auto t = session_agent_tag(id)) tags.insert(*t);

  std::set<std::string> visited;
  const size_t count = std::min(in.machines.size(), kMaxMachines);
  for (size_t i = 0; i < count; ++i) {
    const Machine& m = in.machines[i];
    MachineHandler handler(m.machine);
    const std::string shown = handler.shown();
    // The limit is tested between machines only, so one begun just before 90 seconds runs to its
    // end; each one after it gets its own note.
    if (elapsed() >= kPassLimit) {
      r.skipped.push_back(shown + ": time limit");
      continue;
    }
    // Entered before the listing is tried, so a host whose listing fails still reaches
    // retry_pending_ends as visited.
    if (!handler.label().empty()) visited.insert(handler.label());
    auto listing = handler.list_workers();
    if (!listing) {
      r.skipped.push_back(shown + ": " + clean_reason(listing.error(), 80));
      continue;
    }
    std::vector<Worker> candidates;
    for (auto& w : parse_worker_book(listing->book))
      if (janitor_worker_candidate(in.now_ms, kIdleLimitMs, m.keep, tags, w)) candidates.push_back(std::move(w));
    // Longest idle first, with the id breaking ties, so the cut to four below does not depend on
    // the order of the book.
    std::sort(candidates.begin(), candidates.end(), [](const Worker& a, const Worker& b) {
      return a.time != b.time ? a.time < b.time : a.worker_id < b.worker_id;
    });
    if (candidates.size() > kMaxRetiredPerMachine) candidates.resize(kMaxRetiredPerMachine);
    if (candidates.empty()) continue;
    // Asked only once there is something to retire, so a machine with no idle workers gives
    // neither a warning nor a note.
    if (!listing->can_retire) {
      warn_no_retire(handler.label());
      r.skipped.push_back(shown + ": unsupported");
      continue;
    }
    std::vector<std::string> ids;
    for (const auto& w : candidates) ids.push_back(w.worker_id);
    auto answer = handler.retire_workers(ids);
    if (answer.whole_failure) {
      log_line("hygiene", "retiring %zu worker(s) on %s failed twice: %s", ids.size(), shown.c_str(),
               answer.whole_failure->c_str());
      r.failed += ids.size();
      continue;
    }
    // The failed ids are drawn from `ids`, so this subtraction cannot go below zero.
    r.retired += ids.size() - answer.failed.size();
    r.failed += answer.failed.size();
    for (const auto& [id, reason] : answer.failed)
      log_line("hygiene", "retiring %s on %s failed twice: %s", id.c_str(), shown.c_str(), reason.c_str());
  }

  {
    std::lock_guard lk(g_live_mu);
    g_live = live_ids;
  }

  if (elapsed() >= kPassLimit) r.skipped.push_back("tmux ends: time limit");
  else r.ended = retry_pending_ends(live_ids, visited);

  const auto kept_dir = in.data_dir / "kept";
  // The exchange gives false to the first pass alone, so later passes skip the hang-up.
  if (!g_hung_up_once.exchange(true)) r.hung = hang_up_earlier_run(in.data_dir, kept_dir, in.live);
  record_live_processes(in.data_dir, in.live, r.hung > 0);

  // With nothing known, every keeper past its grace time would look like an orphan, so the stage
  // is left out.
  if (!known.empty()) r.orphans = end_unknown_kept_sessions(kept_dir, {known.begin(), known.end()});

  // Taken from the real clock even when `in.elapsed` is set, so a moved test clock does not show
  // here.
  r.ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  if (r.retired || r.failed || r.ended || r.hung || r.orphans || !r.skipped.empty()) {
    std::string tail = r.skipped.empty() ? "" : ", skipped " + join(r.skipped, "; ");
    log_line("hygiene",
             "janitor %llu ms: %llu worker(s) retired, %llu failed, %llu tmux end(s), %llu process(es) "
             "hung up, %llu kept session(s) ended%s",
             static_cast<unsigned long long>(r.ms), static_cast<unsigned long long>(r.retired),
             static_cast<unsigned long long>(r.failed), static_cast<unsigned long long>(r.ended),
             static_cast<unsigned long long>(r.hung), static_cast<unsigned long long>(r.orphans), tail.c_str());
  }
  return r;
}

void reset_janitor_for_tests() {
  g_hung_up_once = false;
  std::lock_guard lk(g_live_mu);
  g_live.clear();
}

}  // namespace ondrel::host_hygiene

// Ending sessions: the clean-up of a done session's worktree, branch and
// servers, the sessions lifecycle file, the merge and rework questions, and
// the release and close of a worker's worktree.
#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "base/runtime.hpp"
#include "features/session_lifecycle/cleanup.hpp"
#include "features/session_lifecycle/lifecycle_file.hpp"
#include "features/session_lifecycle/process_list.hpp"
#include "features/session_lifecycle/rework.hpp"
#include "features/session_lifecycle/seams.hpp"
#include "features/session_lifecycle/worktree_scripts.hpp"

namespace ondrel {

namespace {

using namespace lifecycle;
using Host = std::optional<std::string>;

// Both commands need the live terminal sessions: the clean-up to learn which processes belong to
// others, the own list to find the root of one session's process tree.
void register_cleanup_commands(Dispatcher& d) {
  d.async("session_cleanup", {"path", "host", "id", "worktree", "keepBranch", "ports", "own"},
          [](AppState& s, PathArg path, Host host, std::string id, bool worktree, bool keep_branch, bool ports,
             std::vector<uint32_t> own) -> std::expected<CleanupOutcome, Failure> {
            unmark_worktree(id);
            // The last field, skip, starts empty and is filled from the live sessions below; the
            // other values come straight from the caller.
            CleanupRequest r{host, path.text, id, worktree, keep_branch, ports, std::move(own), {}};
            // The session being cleaned is left out by id, so its own terminal process does not
            // land among those to skip. With sessions a (pid 10) and b (pid 20), cleaning a gives
            // skip = {20}.
            for (const auto& [other, pid] : list_session_ids(*s.terminals.sessions))
              if (other != id) r.skip.push_back(pid);
            // The lambda may hold r by reference because block_on returns only once the result is
            // there. A failed clean-up leaves the command here, so no build clean-up starts after
            // it.
            auto out = TRY(Runtime::global().block_on([&r] { return cleanup_session_worktree(r); }));
            // Last use of removal_answer: it is not among the JSON fields, so the caller never
            // sees it.
            if (out.removed) start_build_cleanup(s.data_dir, non_local_host(host), out.removal_answer);
            return out;
          });
  d.async("lifecycle_own", {"id"}, [](AppState& s, std::string id) -> std::expected<std::vector<uint32_t>, Failure> {
    auto pid = lookup_session_entry(*s.terminals.sessions, id);
    // A session without a terminal entry answers an empty list, not a failure.
    if (!pid) return std::vector<uint32_t>{};
    const uint32_t root = *pid;
    return Runtime::global().block_on([root] { return list_process_tree(root); });
  });
}

void register_branch_commands(Dispatcher& d) {
  d.async("session_merged", {"path", "host", "id"},
          [](PathArg path, Host host, std::string id) -> std::expected<std::string, Failure> {
            return TRY(Runtime::global().block_on([&] { return session_merged(path.text, host, id); }));
          });
  // main, branch, tip and made carry the names of fields in the CleanupOutcome record, which is
  // how a caller can hand back what a clean-up reported and have the worktree made again.
  d.async("session_rework", {"path", "host", "id", "main", "branch", "tip", "made"},
          [](PathArg path, Host host, std::string id, std::string main, std::string branch, std::string tip,
             std::string made) -> NullAnswer {
            ReworkRequest r{host, path.text, id, main, branch, tip, made};
            TRY(Runtime::global().block_on([&r] { return session_rework(r); }));
            return nullptr;
          });
}

void register_file_commands(Dispatcher& d) {
  // Loading has no failure path of its own: damage is told inside the record, through its damaged
  // field.
  d.sync("lifecycle_load", {},
         [](AppState& s) -> std::expected<LifecycleFile, Failure> { return lifecycle_load(s.data_dir); });
  // The text is checked before anything is written, so a refused document leaves the stored file
  // as it was.
  d.sync("lifecycle_save", {"json"}, [](AppState& s, std::string json) -> NullAnswer {
    TRY(lifecycle_save(s.data_dir, json));
    return nullptr;
  });
}

void register_worktree_commands(Dispatcher& d) {
  d.async("worktree_release", {"path", "host", "id", "drop"},
          [](AppState& s, PathArg path, Host host, std::string id, bool drop) -> std::expected<bool, Failure> {
            unmark_worktree(id);
            return TRY(
                Runtime::global().block_on([&] { return release_worktree(path.text, host, id, drop, s.data_dir); }));
          });
  // Unlike the release, which takes a drop flag and answers a bool, closing hands the whole
  // RemovalAnswer to the caller.
  d.async("worktree_close", {"path", "host", "id"},
          [](AppState& s, PathArg path, Host host, std::string id) -> std::expected<RemovalAnswer, Failure> {
            unmark_worktree(id);
            return TRY(Runtime::global().block_on([&] { return close_worktree(path.text, host, id, s.data_dir); }));
          });
}

}  // namespace

namespace session_lifecycle {

void register_commands(Dispatcher& d) {
  register_cleanup_commands(d);
  register_branch_commands(d);
  register_file_commands(d);
  register_worktree_commands(d);
}

}  // namespace session_lifecycle

}  // namespace ondrel

// Session rights, worker worktrees and shared builds: whether this
// computer's companion tool can enforce rights, a worker's own worktree
// with its holder, and whether the compiler cache is installed.
#include <cstdio>

#include "app_api/app_state.hpp"
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/log.hpp"
#include "base/places.hpp"
#include "base/runtime.hpp"
#include "features/rights/build_folders.hpp"
#include "features/rights/compiler_cache.hpp"
#include "features/rights/hook_probe.hpp"
#include "features/rights/host_probe.hpp"
#include "features/rights/worker_mcp.hpp"
#include "features/rights/worktree_grant.hpp"
#include "features/session_lifecycle/seams.hpp"
#include "features/terminals/sessions.hpp"

namespace ondrel::rights {

namespace {

using Host = std::optional<std::string>;

// The terminal table's sessions and the worktrees handed out in this run.
std::vector<std::string> live_session_ids(AppState& s) {
  std::vector<std::string> ids;
  for (auto& [id, pid] : list_session_ids(*s.terminals.sessions)) ids.push_back(id);
  for (auto& id : lifecycle::marked_worktrees()) ids.push_back(std::move(id));
  return ids;
}

void register_worktree_commands(Dispatcher& d) {
  d.async("worker_worktree", {"cwd", "branch", "host", "id", "name"},
          [](PathArg cwd, std::string branch, Host host, std::string id,
             Host name) -> std::expected<WorktreeGrant, Failure> {
            // Marked first, so a holder check made while the grant runs
            // already counts this session as live here.
            lifecycle::mark_worktree(id);
            auto grant = Runtime::global().block_on(
                [&] { return grant_worker_worktree(host, cwd.text, branch, worker_holder_record(host, id, name)); });
            if (!grant) {
              lifecycle::unmark_worktree(id);
              return std::unexpected(grant.error());
            }
            if (grant->warn) log_line("", "worktree %s: %s", grant->path.c_str(), grant->warn->c_str());
            return std::move(*grant);
          });
  d.async("worktree_holder", {"path", "host"},
          [](AppState& s, PathArg path, Host host) -> std::expected<std::optional<HolderAnswer>, Failure> {
            auto live = live_session_ids(s);
            return TRY(Runtime::global().block_on([&] { return worktree_holder(host, path.text, live); }));
          });
  d.async("worktree_clear", {"path", "host", "session", "at"},
          [](AppState& s, PathArg path, Host host, std::string session, std::string at) -> NullAnswer {
            auto live = live_session_ids(s);
            TRY(Runtime::global().block_on([&] { return clear_worktree_holder(host, path.text, session, at, live); }));
            return nullptr;
          });
}

}  // namespace

void register_commands(Dispatcher& d, TerminalService& terminals) {
  // A closed session's worker MCP configuration goes with it.
  set_session_end_hook(terminals, SessionEndStep::WorkerFiles,
                       [](const SessionEnd& e) { remove_worker_mcp_config(e.data_dir, e.id); });
  // A worktree the lifecycle removed hands its build folder to the pruning.
  lifecycle::set_build_cleanup(spawn_build_folder_prune);
  d.async("rights_status", {"host"}, [](std::optional<std::string> host) -> std::expected<RightsStatus, Failure> {
    // A host's hook is learnt only by the launch's probe there, never here.
    if (host && !host->empty() && *host != "local") return RightsStatus{};
    // A check that could not run to its end is told, not refused.
    return Runtime::global().block_on_or([] { return rights_status_here(); },
                                         [](std::string why) { return RightsStatus{false, std::nullopt, why}; });
  });
  register_worktree_commands(d);
  d.async("sccache_status", {}, []() -> std::expected<SccacheStatus, Failure> {
    // A look that could not finish reads as no sccache.
    return Runtime::global().block_on_or([] { return sccache_status(); },
                                         [](const std::string&) {
                                           return SccacheStatus{false, std::string(kSccacheHint)};
                                         });
  });
}

}  // namespace ondrel::rights

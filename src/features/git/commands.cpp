// The git panel's commands: repository facts, the overview, file sides and
// the actions. Each moves its work onto the blocking pool; work that fails
// there (it threw) answers with the failure's own text.
#include "app_api/dispatch.hpp"
#include "base/failure.hpp"
#include "base/places.hpp"
#include "base/runtime.hpp"
#include "features/git/actions.hpp"
#include "features/git/failures.hpp"
#include "features/git/file_sides.hpp"
#include "features/git/overview.hpp"
#include "features/git/repo_facts.hpp"
#include "features/git/requests.hpp"

namespace ondrel::git {

namespace {

// A git step's answer (git's output); a failure carries the code the page
// words it by.
using StepAnswer = std::expected<std::string, Failure>;
StepAnswer as_answer(ActionResult r) {
  if (!r) return std::unexpected(git_failure(std::move(r.error())));
  return std::move(*r);
}

// `work` on the blocking pool, its answer taken as `Answer`; a task that
// threw answers its text as the failure.
template <class Answer, class F>
Answer on_pool(F&& work) {
  return Runtime::global().block_on_or([&]() -> Answer { return work(); },
                                       [](std::string why) -> Answer {
                                         return std::unexpected(Failure(std::move(why)));
                                       });
}

}  // namespace

void register_commands(Dispatcher& d) {
  // Neither of these two fails: a text that names no folder, or work that
  // could not be done, is no top (and no repository).
  d.async("worktree_top", {"cwd"}, [](std::string cwd) -> std::expected<std::optional<std::string>, Failure> {
    return Runtime::global().block_on_or([&] { return git_repo_root(cwd); },
                                         [](const std::string&) { return std::optional<std::string>(); });
  });
  d.async("git_origin", {"root"}, [](PathArg root) -> std::expected<std::string, Failure> {
    return on_pool<std::expected<std::string, Failure>>([&] { return git_origin(root.text); });
  });
  d.async("git_overview", {"cwd"}, [](std::string cwd) -> std::expected<OverviewAnswer, Failure> {
    return on_pool<std::expected<OverviewAnswer, Failure>>([&] { return read_repository_overview(cwd); });
  });
  d.async("git_file", {"cwd", "path", "staged", "orig"},
          [](PathArg cwd, std::string path, bool staged,
             std::optional<std::string> orig) -> std::expected<FileSides, Failure> {
            return on_pool<std::expected<FileSides, Failure>>(
                [&] { return read_file_sides(cwd.text, path, staged, orig); });
          });
  d.async("git_stage", {"cwd", "paths"}, [](PathArg cwd, std::vector<std::string> paths) -> StepAnswer {
    return as_answer(on_pool<ActionResult>([&] { return stage_paths(cwd.text, paths); }));
  });
  d.async("git_unstage", {"cwd", "paths"}, [](PathArg cwd, std::vector<std::string> paths) -> StepAnswer {
    return as_answer(on_pool<ActionResult>([&] { return unstage_paths(cwd.text, paths); }));
  });
  d.async("git_discard", {"cwd", "paths", "untracked", "confirm"},
          [](PathArg cwd, std::vector<std::string> paths, std::vector<std::string> untracked,
             std::string confirm) -> StepAnswer {
            return as_answer(on_pool<ActionResult>([&] { return discard_paths(cwd.text, paths, untracked, confirm); }));
          });
  d.async("git_commit", {"cwd", "message", "amend"},
          [](PathArg cwd, std::string message, std::optional<bool> amend) -> StepAnswer {
            return as_answer(
                on_pool<ActionResult>([&] { return commit_staged(cwd.text, message, amend.value_or(false)); }));
          });
  d.async("git_push", {"cwd", "setUpstream", "remote"},
          [](PathArg cwd, std::optional<bool> set_upstream, std::optional<std::string> remote) -> StepAnswer {
            return as_answer(
                on_pool<ActionResult>([&] { return push_branch(cwd.text, set_upstream.value_or(false), remote); }));
          });
  d.async("git_pull", {"cwd"}, [](PathArg cwd) -> StepAnswer {
    return as_answer(on_pool<ActionResult>([&] { return pull_fast_forward(cwd.text); }));
  });
  d.async("git_fetch", {"cwd"}, [](PathArg cwd) -> StepAnswer {
    return as_answer(on_pool<ActionResult>([&] { return fetch_prune(cwd.text); }));
  });
  d.async("git_pr_status", {"cwd", "kind"},
          [](PathArg cwd, std::string kind) -> std::expected<std::optional<PullRequestInfo>, Failure> {
            return on_pool<std::expected<std::optional<PullRequestInfo>, Failure>>(
                [&] { return pull_request_status(cwd.text, kind); });
          });
  d.async("git_pr_create", {"cwd", "kind", "title", "body", "base", "draft"},
          [](PathArg cwd, std::string kind, std::string title, std::string body, std::optional<std::string> base,
             std::optional<bool> draft) -> std::expected<PullRequestOpened, Failure> {
            auto opened = on_pool<std::expected<PullRequestOpened, Failure>>(
                [&] { return open_branch_pull_request(cwd.text, kind, title, body, base, draft.value_or(false)); });
            if (!opened) return std::unexpected(git_failure(std::move(opened.error())));
            return std::move(*opened);
          });
}

}  // namespace ondrel::git

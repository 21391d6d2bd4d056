/*
 * Checks how branch names are built and validated, and in what order a worktree request is tested
 * before it is refused. The error text tells the cases apart, since no request here succeeds.
 */
#include <gtest/gtest.h>

#include "features/launch/worker_worktree.hpp"

namespace ondrel::testing {
namespace {

TEST(WorkerWorktree, BranchNames) {
  // The second argument is lower-cased, loses its dash and keeps four characters: "AB-cd12" gives
  // abcd. With nothing usable in it, as in "----", the part is 0000.
  EXPECT_EQ(app_branch_name(42, "AB-cd12"), "feat/task-42-abcd");
  EXPECT_EQ(app_branch_name(std::nullopt, "----"), "feat/work-0000");
  EXPECT_EQ(valid_worktree_name_or_none(std::string("feat/x")), std::optional<std::string>("feat/x"));
  EXPECT_EQ(valid_worktree_name_or_none(std::string("-x")), std::nullopt);
  EXPECT_EQ(valid_worktree_name_or_none(std::nullopt), std::nullopt);
}

// Every request is checked first; one that passes is refused, since making
// worktrees is not in this build, and nothing is claimed to be made.
TEST(WorkerWorktree, ChecksThenRefuses) {
  const std::string not_built(kWorkerWorktreesNotBuilt);
  struct Case {
    std::optional<std::string> host;
    std::string folder, branch, error;
  };
  // The host limit sits between rows: 129 characters are invalid, 128 pass. The folder rule
  // applies to a named remote host, so "relative" with an empty host reaches the final refusal.
  const std::vector<Case> cases{
      {std::nullopt, "/w/app", "a b", "\u201ca b\u201d is not a branch name the app creates."},
      {std::nullopt, "/w/app", "feat/work-ab12", not_built},
      {"local", "/w/app", "feat/work-ab12", not_built},
      {"", "relative", "feat/work-ab12", not_built},
      {"-oProxyCommand=x", "~/src/a", "feat/w", "invalid host"},
      {"bad host", "~/src/a", "feat/w", "invalid host"},
      {std::string(129, 'h'), "~/src/a", "feat/w", "invalid host"},
      {"build-1", "src/a", "feat/w", "src/a is outside ~/src and ~/ondrel-orchestrator on build-1; the app only works there."},
      {std::string(128, 'h'), "~/src/a", "feat/w", not_built},
      {"build-1", "~", "feat/w", not_built},
  };
  for (const auto& c : cases) {
    auto r = make_worker_worktree(c.host, c.folder, c.branch);
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error(), c.error) << c.host.value_or("(none)") << " " << c.folder << " " << c.branch;
  }
}

}  // namespace
}  // namespace ondrel::testing

#include "features/rights/worker_worktree.hpp"

#include <gtest/gtest.h>

namespace ondrel::testing {
namespace {

TEST(WorkerWorktree, BranchNames) {
  // The low 16 or 32 bits of SipHash-1-3 (zero keys) over the id and 0xff.
  EXPECT_EQ(app_branch_name(42, "s1"), "feat/task-42-ba23");
  EXPECT_EQ(app_branch_name(std::nullopt, "s1"), "feat/work-ba24ba23");
  EXPECT_EQ(app_branch_name(std::nullopt, "0e7c1c7e-aaaa"), "feat/work-3844614f");
  EXPECT_EQ(valid_worktree_name_or_none(std::string("feat/x")), std::optional<std::string>("feat/x"));
  EXPECT_EQ(valid_worktree_name_or_none(std::string("-x")), std::nullopt);
  EXPECT_EQ(valid_worktree_name_or_none(std::nullopt), std::nullopt);
}

// The branch, the host and the host folder are checked before any script
// is built or any connection made.
TEST(WorkerWorktree, RefusesBeforeAnyScriptRuns) {
  struct Case {
    std::optional<std::string> host;
    std::string folder, branch, error;
  };
  const std::vector<Case> cases{
      {std::nullopt, "/w/app", "a b", "\u201ca b\u201d is not a branch name the app creates."},
      {"build-1", "~/src/a", "x..y", "\u201cx..y\u201d is not a branch name the app creates."},
      {"-oProxyCommand=x", "~/src/a", "feat/w", "invalid host"},
      {"bad host", "~/src/a", "feat/w", "invalid host"},
      {std::string(129, 'h'), "~/src/a", "feat/w", "invalid host"},
      {"build-1", "src/a", "feat/w",
       "src/a is outside ~/src and ~/ondrel-orchestrator on build-1; the app only works there."},
      {"build-1", "~", "feat/w", "~ is outside ~/src and ~/ondrel-orchestrator on build-1; the app only works there."},
  };
  for (const auto& c : cases) {
    auto r = make_worker_worktree(c.host, c.folder, c.branch, rights::new_holder_info("ab12", "w"));
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error().sentence, c.error) << c.host.value_or("(none)") << " " << c.folder << " " << c.branch;
  }
}

}  // namespace
}  // namespace ondrel::testing

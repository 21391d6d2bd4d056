// Releasing and closing a session's worktree, and the merge and rework
// questions, with real git against a bare origin.
#include "features/session_lifecycle/worktree_scripts.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "features/session_lifecycle/host_scripts.hpp"
#include "features/session_lifecycle/rework.hpp"
#include "features/session_lifecycle/seams.hpp"
#include "lifecycle_fixture.hpp"

namespace ondrel::lifecycle {
namespace {

namespace fs = std::filesystem;
using testing::LifecycleProject;

// Runs release, close, the merge question and rework on real worktrees, then checks the results in
// git and on disk. The holder file ties a worktree to a session id and to the commit it was made
// from, and the operations decide by comparing both. Releasing or closing takes the holder away,
// so a test that goes on with the same worktree must write it again with hold. Scripts answer in
// marker lines that start with @@. Some tests read these raw, and the parser tests feed them in as
// plain text.
TEST(WorktreeRelease, DropsAnUnusedWorktreeAndItsBranch) {
  LifecycleProject p;
  p.add_worktree();
  auto dropped = release_worktree(p.wt(), std::nullopt, "s1", true, p.root);
  ASSERT_TRUE(dropped) << dropped.error();
  EXPECT_TRUE(*dropped);
  EXPECT_FALSE(fs::exists(p.wt()));
  EXPECT_FALSE(p.branch_exists("feat"));

  // The answer ends with the build block for the shared-build clean-up.
  p.add_worktree("wt2", "feat2");
  // Taken before the script runs, because canonical fails on a folder that is gone.
  std::string top = fs::canonical(p.wt("wt2")).string();
  auto answer = run_local_bash(release_script(process::shell_quote(p.wt("wt2")), "'s1'", true));
  ASSERT_TRUE(answer) << answer.error();
  auto block = build_block(*answer);
  ASSERT_TRUE(block) << *answer;
  EXPECT_EQ(block->top, top);
  // A linked worktree shares the git directory of its main checkout, so common points there and
  // not into the worktree.
  EXPECT_EQ(block->common, fs::canonical(p.path("main/.git")).string());
}

TEST(WorktreeRelease, AWorktreeInUseOnlyLosesItsHolder) {
  struct Case {
    const char* what;
    const char* change;
  };
  for (const auto& c :
       {Case{"moved HEAD", "echo x > x.txt && git add x.txt && git commit -qm x"},
        Case{"untracked file", "echo x > new.txt"},
        Case{"a second made line", "echo made=0 >> \"$(git rev-parse --absolute-git-dir)/ondrel-holder\""},
        Case{"nothing, but no drop", ""}}) {
    SCOPED_TRACE(c.what);
    LifecycleProject p;
    p.add_worktree();
    if (*c.change) p.sh(c.change, "wt");
    // The first three cases ask for a drop and are refused because of their change. The last has
    // no change and is kept only because no drop was asked for.
    bool drop = *c.change != '\0';
    auto answer = run_local_bash(release_script(process::shell_quote(p.wt()), "'s1'", drop));
    ASSERT_TRUE(answer);
    // The whole answer is compared, which also shows that no build block follows when the worktree
    // stays.
    EXPECT_EQ(*answer, "@@released\n");
    EXPECT_EQ(p.holder_of("wt"), "");
    EXPECT_TRUE(fs::exists(p.wt()));
    EXPECT_TRUE(p.branch_exists("feat"));
  }
}

TEST(WorktreeRelease, LeavesAnotherSessionsWorktreeAndGivesAnUnheldOneToAnEmptyId) {
  LifecycleProject p;
  p.add_worktree("wt", "feat", "someone-else");
  auto dropped = release_worktree(p.wt(), std::nullopt, "s1", true, p.root);
  ASSERT_TRUE(dropped);
  // Another session's worktree is no error: the call succeeds and answers false.
  EXPECT_FALSE(*dropped);
  EXPECT_NE(p.holder_of("wt"), "");
  EXPECT_FALSE(close_worktree(p.wt(), std::nullopt, "", p.root)->removed);

  // A worktree nobody holds passes the holder test of an empty id (one
  // cleaned to nothing too): a merged one is closed.
  p.sh("rm \"$(git rev-parse --git-dir)/ondrel-holder\"", "wt");
  // The branch has no commits of its own, so it counts as merged.
  auto closed = close_worktree(p.wt(), std::nullopt, "\n\x7f", p.root);
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_TRUE(closed->removed) << closed->kept;
  EXPECT_FALSE(fs::exists(p.wt()));
}

TEST(WorktreeClose, KeepsUnmergedWorkAndSaysWhy) {
  LifecycleProject p;
  p.add_worktree();
  p.commit_twice();
  auto kept = close_worktree(p.wt(), std::nullopt, "s1", p.root);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_FALSE(kept->removed);
  // commit_twice gives the count of 2. With no base branch configured, the comparison is with
  // origin/HEAD, which the fixture sets.
  EXPECT_EQ(kept->kept, "2 commit(s) on feat are not merged into origin/HEAD");
  EXPECT_EQ(p.holder_of("wt"), "");  // the holder goes whatever is decided
  EXPECT_TRUE(fs::exists(p.wt()));

  // The base branch named in the main checkout's settings.
  p.sh("git push -q origin HEAD:develop 2>/dev/null && git fetch -q origin && git config ondrel.baseBranch develop",
       "main");
  // The close above removed the holder, so without this line s1 would no longer be named as the
  // owner. develop starts at the first commit, which leaves feat two commits ahead as before.
  p.hold("wt", "s1");
  EXPECT_EQ(close_worktree(p.wt(), std::nullopt, "s1", p.root)->kept,
            "2 commit(s) on feat are not merged into origin/develop");

  p.hold("wt", "s1");
  p.sh("echo dirty >> a.txt", "wt");
  // The two unmerged commits are still there, so this reason shows that uncommitted changes are
  // looked at first.
  EXPECT_EQ(close_worktree(p.wt(), std::nullopt, "s1", p.root)->kept, "feat has uncommitted changes");

  // A status that fails prints nothing: the decision goes on to the merge.
  p.hold("wt", "s1");
  // a.txt is restored while the index can still be read. The path from git is the worktree's own
  // index, so the main checkout keeps working.
  p.sh("git checkout -q a.txt && echo junk > \"$(git rev-parse --git-path index)\"", "wt");
  EXPECT_EQ(close_worktree(p.wt(), std::nullopt, "s1", p.root)->kept,
            "2 commit(s) on feat are not merged into origin/develop");

  // Holding the main checkout as s1 gets the call past the holder test, so the refusal comes from
  // its being the main checkout.
  p.hold("main", "s1");
  EXPECT_EQ(close_worktree(p.main_dir(), std::nullopt, "s1", p.root)->kept, "it is the main checkout");
  EXPECT_EQ(p.holder_of("main"), "");
}

TEST(WorktreeClose, RemovesMergedWorkAndItsBranch) {
  LifecycleProject p;
  p.add_worktree();
  p.commit_twice();
  // The branch reached origin's main by a push (a fast-forward).
  p.sh("git push -q origin feat:main 2>/dev/null", "wt");
  // The local main branch still lacks both commits, so the decision rests on origin's main.
  auto closed = close_worktree(p.wt(), std::nullopt, "s1", p.root);
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_TRUE(closed->removed) << closed->kept;
  EXPECT_EQ(closed->branch, "feat");
  EXPECT_FALSE(fs::exists(p.wt()));
  EXPECT_FALSE(p.branch_exists("feat"));
}

TEST(WorktreeClose, AnUnreachableOriginLeavesTheRefsAsTheyAre) {
  LifecycleProject p;
  p.add_worktree();
  p.sh("git remote set-url origin /nowhere/origin.git", "main");
  // The fetch cannot work with this address, so the origin refs from the earlier push decide.
  auto closed = close_worktree(p.wt(), std::nullopt, "s1", p.root);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->removed) << closed->kept;  // no commits of its own
}

TEST(RemovalAnswer, ReadsTheFirstDecision) {
  struct Case {
    const char* answer;
    bool removed;
    const char* branch;
    const char* kept;
  };
  // Lines before the first marker are skipped and carriage returns are dropped. In the second
  // answer @@kept comes first, so the later @@removed has no effect. A marker with nothing after
  // it gives an empty reason, and an answer without a decision reads as not removed.
  for (const auto& c :
       {Case{"@@removed\nfeat\n@@build\n/a\n/b\n", true, "feat", ""},
        Case{"noise\r\n@@kept\r\nit is the main checkout\r\n@@removed\nx\n", false, "", "it is the main checkout"},
        Case{"@@kept", false, "", ""}, Case{"@@jail\n/tmp/x\n", false, "", ""}}) {
    auto a = parse_removal_answer(c.answer);
    EXPECT_EQ(a.removed, c.removed) << c.answer;
    EXPECT_EQ(a.branch, c.branch) << c.answer;
    EXPECT_EQ(a.kept, c.kept) << c.answer;
  }
}

TEST(SessionMerged, TellsHowTheBranchReachedTheBaseLine) {
  LifecycleProject p;
  p.add_worktree();
  EXPECT_EQ(*session_merged(p.wt(), std::nullopt, "s1"), "unmoved");  // HEAD is still the made commit
  // Every made line of the holder counts: HEAD is no longer the made commit.
  p.sh("echo made=0 >> \"$(git rev-parse --absolute-git-dir)/ondrel-holder\"", "wt");
  EXPECT_EQ(*session_merged(p.wt(), std::nullopt, "s1"), "merged");
  p.hold("wt", "s1");

  p.commit_twice();
  EXPECT_EQ(*session_merged(p.wt(), std::nullopt, "s1"), "open");

  // Squashed into origin's main: not seen as merged.
  p.sh("git merge -q --squash feat && git commit -qm squash && git push -q origin main 2>/dev/null", "main");
  // A squash makes a new commit that does not have feat's tip as a parent, so the tip is not in
  // main's history.
  EXPECT_EQ(*session_merged(p.wt(), std::nullopt, "s1"), "open");

  // Merged with a merge commit.
  p.sh("git merge -q --no-ff -m merge feat && git push -q origin main 2>/dev/null", "main");
  // The merge commit has feat's tip as its second parent, which puts the tip into main's history.
  EXPECT_EQ(*session_merged(p.wt(), std::nullopt, "s1"), "merged");

  // A branch only fast-forwarded along the base line.
  p.add_worktree("wt2", "feat2", "s2");
  p.sh("echo d > d.txt && git add d.txt && git commit -qm d && git push -q origin main 2>/dev/null", "main");
  p.sh("git merge -q --ff-only origin/main", "wt2");
  // HEAD has left the made commit, but feat2 added no commit of its own: its tip lies on main's
  // own line, not on a side branch merged into it.
  EXPECT_EQ(*session_merged(p.wt("wt2"), std::nullopt, "s2"), "unmoved");

  // A wrong holder and a missing folder are answers of "unknown". A host that fails the place
  // check is an error instead.
  EXPECT_EQ(*session_merged(p.wt(), std::nullopt, "not-the-holder"), "unknown");
  EXPECT_EQ(*session_merged(p.wt("gone"), std::nullopt, "s1"), "unknown");
  EXPECT_EQ(session_merged(p.wt(), "-oops", "s1").error(), kInvalidPlace);
}

TEST(SessionRework, MakesTheWorktreeAgainFromTheRecordedTip) {
  LifecycleProject p;
  p.add_worktree();
  p.commit_twice();
  // Both are read while the worktree exists. The main checkout has not moved since, so its HEAD is
  // the commit the worktree was made from.
  std::string tip = p.head("wt"), made = p.head("main");
  // The worktree goes first, as git will not delete a branch that is checked out. -D is needed for
  // unmerged work, and the commits stay in the repository for the tip to find.
  p.sh("git worktree remove ../wt && git branch -D feat >/dev/null", "main");

  ReworkRequest r{std::nullopt, p.wt(), "s1", p.main_dir(), "feat", "", made};
  EXPECT_EQ(session_rework(r).error(), "feat is gone and its last commit is not recorded");

  r.tip = tip;
  auto made_again = session_rework(r);
  ASSERT_TRUE(made_again) << made_again.error();
  EXPECT_EQ(p.head("wt"), tip);
  EXPECT_TRUE(p.branch_exists("feat"));
  EXPECT_NE(p.holder_of("wt").find("session=s1\n"), std::string::npos);
  // The holder gets the original made commit and not the tip. With the tip there, session_merged
  // would find HEAD equal to it and answer "unmoved" in spite of the two commits.
  EXPECT_NE(p.holder_of("wt").find("made=" + made + "\n"), std::string::npos);

  // An existing folder on the branch is taken as it is.
  EXPECT_TRUE(session_rework(r));
  // Only the branch differs from the request that just passed, so the refusal comes from the
  // branch check on the existing folder.
  ReworkRequest other = r;
  other.branch = "other";
  EXPECT_EQ(session_rework(other).error(), p.wt() + " is there but is not on other");
}

TEST(SessionRework, ValuesGitCannotUseMakeNothing) {
  LifecycleProject p;
  // Has the form of a full commit id but names no commit in this repository.
  const std::string made(40, 'a');
  struct Case {
    ReworkRequest r;
    std::string error;
  };
  // --orphan and --all would be options if git read them as such, a..b is not a valid branch name,
  // and xyz names no commit. These report the same reason as an empty tip. A missing main checkout
  // and an empty branch have reasons of their own.
  std::vector<Case> cases = {
      {{std::nullopt, p.wt(), "s1", p.main_dir(), "--orphan", "", made},
       "--orphan is gone and its last commit is not recorded"},
      {{std::nullopt, p.wt(), "s1", p.main_dir(), "a..b", "", made},
       "a..b is gone and its last commit is not recorded"},
      {{std::nullopt, p.wt(), "s1", p.main_dir(), "feat", "--all", made},
       "feat is gone and its last commit is not recorded"},
      {{std::nullopt, p.wt(), "s1", p.main_dir(), "feat", "xyz", "xyz"},
       "feat is gone and its last commit is not recorded"},
      {{std::nullopt, p.wt(), "s1", "main-gone", "feat", "", made}, "its main checkout main-gone is not there"},
      {{std::nullopt, p.wt(), "s1", p.main_dir(), "", "", made}, "the session has no branch"},
  };
  for (const auto& c : cases) EXPECT_EQ(session_rework(c.r).error(), c.error);
  EXPECT_FALSE(fs::exists(p.wt()));
  // One line means git lists the main checkout alone, so no failed attempt left a worktree
  // registered.
  EXPECT_EQ(p.sh("git worktree list | wc -l", "main"), "1\n");
}

TEST(ReworkAnswer, ReadsSuccessOrTheReason) {
  EXPECT_TRUE(parse_rework_answer("x\n@@ok\n"));
  // Only the first line after the marker becomes the reason. With no such line, a fixed sentence
  // takes its place.
  EXPECT_EQ(parse_rework_answer("@@err\nfatal: bad\nmore\n").error(), "fatal: bad");
  EXPECT_EQ(parse_rework_answer("@@err").error(), "the worktree could not be made again");
  // Spaces around a marker are ignored and the first known one wins. @@jail is not a merge answer,
  // so it reads as "unknown".
  EXPECT_EQ(parse_merged_answer("junk\n @@merged \n@@open\n"), "merged");
  EXPECT_EQ(parse_merged_answer("@@jail\n/x\n"), "unknown");
}

}  // namespace
}  // namespace ondrel::lifecycle

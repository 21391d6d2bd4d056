// Reading scan and fast-forward answers, and the rules that classify a
// worktree.
#include "features/host_sync/worktrees.hpp"

#include <gtest/gtest.h>

#include "features/host_sync/loop.hpp"
#include "features/host_sync/scripts.hpp"

namespace ondrel {
namespace {

// Forty characters is the length of a hexadecimal SHA-1 id. Three different letters show which
// field each parsed value came from.
const std::string A(40, 'a'), B(40, 'b'), C(40, 'c');

TEST(HostSyncWorktrees, ScanOutput) {
  // These lines are well formed, but without an "@@end" line the whole answer is refused, so a
  // scan that was cut short cannot pass for a complete one. The next input has the marker first:
  // it has to be present, not last.
  EXPECT_EQ(parse_scan_output("R\t/r\tok\nW\t/r\t/r\tmain\t" + A + "\t\t0\t0\t0\t0\t\t\n").error(),
            "the worktrees could not be read");
  auto r = parse_scan_output(
      "@@end\nR\t/r\tok\nR\t/x\tnorepo\nF\t/r\n"
      // Ends after field 11: the later fields take their defaults.
      "W\t/r\t/r\tmain\t" +
      A + "\t" + B + "\t+2\t1\t1\t0\t" + C + "\t" + C +
      " \n"
      "W\t/r\t/r/w\t\t-\t\t0\t0\t0\t0\t\t\n"
      "W\t/r\t/r/d\t\t" +
      A + "\t-\tx\t99999999999\t-\t2\t\t\t3\t 1 \t feat/y \t" + B + "\t4\t5\textra\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bad_roots, std::vector<std::string>{"/x"});
  EXPECT_EQ(r->fetch_failed, std::vector<std::string>{"/r"});
  ASSERT_EQ(r->worktrees.size(), 2u);  // the line whose HEAD is "-" is skipped
  const auto& m = r->worktrees[0];
  EXPECT_EQ(m.branch, "main");
  EXPECT_EQ(m.upstream, B);
  EXPECT_EQ(m.ahead, 2u);
  EXPECT_EQ(m.dirty, Tri::Yes);
  EXPECT_EQ(m.busy, Tri::No);
  EXPECT_EQ(m.work_tree, C);
  // The field arrives as C plus a space and still equals work_tree, so trailing blanks are
  // trimmed.
  EXPECT_EQ(m.upstream_tree, C);
  EXPECT_EQ(m.unpushed, 0u);
  EXPECT_FALSE(m.tracking);
  EXPECT_FALSE(m.upstream_branch);
  const auto& d = r->worktrees[1];
  EXPECT_FALSE(d.branch);
  // A "-" stands for no upstream, just as the empty branch field stands for no branch.
  EXPECT_FALSE(d.upstream);
  // Counts that cannot be read become 0: "x" is no number, and 99999999999 is too large for 32
  // bits and is not clipped to the maximum.
  EXPECT_EQ(d.ahead, 0u);
  EXPECT_EQ(d.behind, 0u);
  EXPECT_EQ(d.dirty, Tri::Unknown);
  EXPECT_EQ(d.unpushed, 3u);
  EXPECT_TRUE(d.tracking);
  EXPECT_EQ(d.upstream_branch, "feat/y");
  EXPECT_EQ(d.upstream_branch_head, B);
  EXPECT_EQ(d.upstream_branch_ahead, 4u);
  EXPECT_EQ(d.upstream_branch_behind, 5u);
}

TEST(HostSyncWorktrees, FastForwardAnswerAndRelation) {
  // A file name keeps a final carriage return of its own.
  auto ff = parse_ff_output("K\t+3\nK\tx\nK\nX\t0\nX\t1\tsrc/a b.txt\nZ\t4\nK\t5\r\nX\t2\tcr\r\n");
  // A K line counts only with a readable number: "+3" and "5\r" give 3 and 5, while "x" and a
  // missing field are dropped. The unknown letter Z is skipped.
  EXPECT_EQ(ff.done, (std::vector<size_t>{3, 5}));
  ASSERT_EQ(ff.kept.size(), 3u);
  EXPECT_EQ(ff.kept[0], (std::pair<size_t, std::string>{0, ""}));
  EXPECT_EQ(ff.kept[1], (std::pair<size_t, std::string>{1, "src/a b.txt"}));
  EXPECT_EQ(ff.kept[2], (std::pair<size_t, std::string>{2, "cr\r"}));

  struct Case {
    std::string answer;
    HostRelation::Kind kind;
    uint32_t n;
  };
  // The first number counts the Mac's own commits and the second the host's. Words that are not
  // numbers are passed over, so "x 5 y +0" reads as 5 and 0. When both are above zero, n is the
  // first: 4 and 1 give 4.
  for (const auto& c : {Case{"3\t0\n", HostRelation::MacAhead, 3}, Case{"0 2", HostRelation::HostAhead, 2},
                        Case{"4\t1", HostRelation::Diverged, 4}, Case{"0\t0", HostRelation::Same, 0},
                        Case{"", HostRelation::Unreadable, 0}, Case{"x 5 y +0", HostRelation::MacAhead, 5},
                        Case{"@@nomac\n", HostRelation::NoMac, 0}}) {
    auto rel = read_relation(c.answer);
    EXPECT_EQ(rel.kind, c.kind) << c.answer;
    EXPECT_EQ(rel.n, c.n) << c.answer;
  }
}

TEST(HostSyncWorktrees, BranchRules) {
  for (auto name : {"Main", "release/1.2", "hotfix/x", "hotfix/", "gh-pages", "release-3"})
    EXPECT_TRUE(is_protected_branch(name)) << name;
  // A protected word must be the whole name or be followed by a separator, so "mainline" and
  // "releases" are ordinary branches.
  for (auto name : {"mainline", "releases", ""}) EXPECT_FALSE(is_protected_branch(name)) << name;

  auto wt = [](std::optional<std::string> branch) {
    WorktreeState w;
    w.head = A;
    w.branch = std::move(branch);
    return w;
  };
  EXPECT_EQ(push_target(wt("feat/login")).kind, PushTarget::Own);
  // Without an upstream, a name is pushed only if it has non-empty parts around its slash and no
  // tail such as "-12345678" or "-merge". An upstream overrides this, as the merged case below
  // shows.
  EXPECT_EQ(push_target(wt("feat/login-12345678")).kind, PushTarget::LocalOnly);
  EXPECT_EQ(push_target(wt("wip")).kind, PushTarget::LocalOnly);
  EXPECT_EQ(push_target(wt("feat/login-merge")).kind, PushTarget::LocalOnly);
  EXPECT_EQ(push_target(wt("feat//x")).kind, PushTarget::LocalOnly);
  auto merged = wt("feat/login-merge");
  merged.upstream = B;
  EXPECT_EQ(push_target(merged).kind, PushTarget::Own);
  auto elsewhere = wt("wip");
  elsewhere.upstream_branch = "feat/shared";
  EXPECT_EQ(push_target(elsewhere).kind, PushTarget::Elsewhere);
  EXPECT_EQ(push_target(elsewhere).name, "feat/shared");

  auto unpushed = wt("feat/x");
  unpushed.unpushed = 2;
  EXPECT_EQ(worktree_state(unpushed), kAhead);
  auto on_main = unpushed;
  on_main.branch = "main";
  EXPECT_EQ(worktree_state(on_main), kLeadOnly);
  // Tracking is set but there is no upstream commit, which outranks the two unpushed commits.
  unpushed.tracking = true;
  EXPECT_EQ(worktree_state(unpushed), kUpstreamGone);
  EXPECT_EQ(worktree_state(wt(std::nullopt)), kDetached);
  auto both = wt("feat/x");
  both.upstream = B;
  both.ahead = 1;
  both.behind = 2;
  EXPECT_EQ(worktree_state(both), kDiverged);
  both.ahead = 0;
  EXPECT_EQ(worktree_state(both), kBehind);

  // The branch is two commits behind and dirty, yet its files already equal the upstream's tree.
  // Adopting also needs a definite No for busy; Unknown refuses.
  auto adopt = both;
  adopt.dirty = Tri::Yes;
  adopt.busy = Tri::No;
  adopt.work_tree = C;
  adopt.upstream_tree = C;
  EXPECT_TRUE(can_adopt(adopt));
  adopt.busy = Tri::Unknown;
  EXPECT_FALSE(can_adopt(adopt));
}

TEST(HostSyncWorktrees, ValidTargets) {
  // Each rejected entry breaks one rule. A leading hyphen would make ssh read the host as an
  // option. In "/home/me/b..c" the dots are inside a name, not a ".." step, so that entry stays.
  std::vector<Target> targets = {
      {"rig", "Rig", "/home/me/app", "~/src/app"},    {"-oProxyCommand=x", "x", "/home/me/app", "~/src/app"},
      {"rig host", "x", "/home/me/app", "~/src/app"}, {"rig", "x", "home/me/app", "~/src/app"},
      {"rig", "x", "/home/me/../app", "~/src/app"},   {"rig", "x", "/home/me/a\x01pp", "~/src/app"},
      {"rig", "x", "/home/me/app", "/etc"},           {"rig2", "Two", "/home/me/b..c", "~/src/b"},
  };
  keep_valid_targets(targets);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].label, "Rig");
  EXPECT_EQ(targets[1].label, "Two");
  // Host h is listed twice with the same local root, which comes back once; g's root is left out.
  EXPECT_EQ(host_roots({{"h", "", "/a", "~/src/x"}, {"g", "", "/b", "~/src/y"}, {"h", "", "/c", "~/src/x"}}, "h"),
            std::vector<std::string>{"~/src/x"});
}

}  // namespace
}  // namespace ondrel

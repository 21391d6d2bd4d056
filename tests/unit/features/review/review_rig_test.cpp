// The change review on a host: snapshots, turns, the file view's question
// to the companion tool there, and reject and undo, all through the host
// file service over ssh to the test server.
#include <gtest/gtest.h>

#include "features/hostfs/client.hpp"
#include "features/hostfs/service.hpp"
#include "review_fixture.hpp"
#include "support/ssh_rig.hpp"
#include "support/test_dirs.hpp"

namespace ondrel::review {
namespace {

namespace fs = std::filesystem;
using testing::SshRig;

// The worktree is on the host while the review folder is the local sandbox's. One turn runs from
// start to end, then its files are viewed, rejected and brought back; each stage relies on the
// edits and records of the one before.
TEST(ReviewRig, TurnsViewsAndRejectsOnAHost) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  ondrel::HostFileService host_files;
  testing::ReviewSandbox local;
  const Host host = std::string(SshRig::kAlias);
  const std::string dir = rig->home() + "/" + rig->scratch() + "/review";
  std::string standin = (fs::path(ONDREL_TEST_BINARY_DIR) / "standins/ondrel/ondrel").string();
  // The folder is cleared first because a failed ASSERT skips the removal at the end. The base
  // commit holds b.txt, c.txt and refused.txt; the scenario blocks refused.txt alone.
  rig->host_bash(
      "rm -rf " + dir + " && mkdir -p " + dir + " ~/.local/bin && cd " + dir +
      " && git init -q && printf 'one\\ntwo\\n' > b.txt && echo c > c.txt && echo r > refused.txt"
      " && git add . && git -c user.name=t -c user.email=t@e.org commit -qm base"
      " && cp '" +
      standin +
      "' ~/.local/bin/ondrel && rm -rf ~/.ondrel && mkdir -p ~/.ondrel"
      " && echo '{\"code_tools\":{\"refuse\":{\"refused.txt\":\"blocked\"}}}' > ~/.ondrel/standin-scenario.json");

  auto start = mark_turn(host_files, host, "h1", dir, "start");
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ((*start)["n"], 1);
  rig->host_bash("cd " + dir +
                 " && printf 'a\\n' > a.txt && printf 'one\\nTWO\\n' > b.txt && echo x > c.txt"
                 " && echo r2 > refused.txt");
  // b.txt is given by its path from the home folder and still has to come out as plain b.txt.
  // c.txt is changed but left out of the list, which makes it the turn's one outside file.
  ASSERT_TRUE(
      touch_paths(host_files, host, "h1", dir, {"a.txt", "~/" + rig->scratch() + "/review/b.txt", "refused.txt"}));
  forget_last_snapshots_for_tests();
  ASSERT_TRUE(record_tool_phase(host_files, host, "h1", dir, "start", "cmd"));
  // No touch names d.txt; being written between the start and end of "cmd" is what puts it among
  // the turn's own files.
  rig->host_bash("echo d > " + dir + "/d.txt");
  ASSERT_TRUE(record_tool_phase(host_files, host, "h1", dir, "end", "cmd"));
  auto end = mark_turn(host_files, host, "h1", dir, "end");
  ASSERT_TRUE(end) << end.error();
  // Counted are a.txt (+1), b.txt (+1 -1), refused.txt (+1 -1) and d.txt (+1), so 4 lines added
  // and 2 removed. The +1 -1 of c.txt stays out of these sums.
  EXPECT_EQ((*end)["files"], 4);
  EXPECT_EQ((*end)["outside"], 1);
  EXPECT_EQ((*end)["add"], 4);
  EXPECT_EQ((*end)["del"], 2);
  EXPECT_EQ((*end)["touched"], (Json{"a.txt", "b.txt", "refused.txt", "d.txt"}));
  // Nothing of the temporary indexes is left next to the host's index.
  EXPECT_EQ(rig->host_bash("ls -a " + dir + "/.git | grep -c cloud- || true"), "0\n");

  auto turns = session_turns(host_files, host, "h1", dir);
  ASSERT_TRUE(turns);
  EXPECT_EQ((*turns)["host"], SshRig::kAlias);
  EXPECT_EQ((*turns)["git"], true);
  EXPECT_EQ(project_reviews(host_files, host, dir).value().size(), 1u);
  EXPECT_EQ(project_reviews(host_files, std::nullopt, dir).value().size(), 0u);

  // The host's companion tool refuses one file; the others wait for the
  // local service, which is not running here.
  EXPECT_EQ(turn_file_view(host_files, "h1", 1, "refused.txt").value()["hidden"], std::string(kNotShownInProject));
  Json b = turn_file_view(host_files, "h1", 1, "b.txt").value();
  EXPECT_EQ(b["unchanged_since"], true);
  EXPECT_EQ(b["abs"], dir + "/b.txt");
  rig->host_bash("echo mine > " + dir + "/b.txt");
  EXPECT_EQ(turn_file_view(host_files, "h1", 1, "b.txt").value()["unchanged_since"], false);

  // The text "mine" came after the turn, so an unforced reject refuses instead of losing it. The
  // forced one further down goes through and puts back the text from before the turn.
  EXPECT_EQ(reject_turn_file(host_files, "h1", 1, "b.txt", false).error().sentence, "changed-since");
  // a.txt did not exist at the start, so rejecting it deletes it; the token is what undo needs to
  // bring it back.
  auto token = reject_turn_file(host_files, "h1", 1, "a.txt", false);
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(rig->host_bash("test -e " + dir + "/a.txt && echo yes || echo no"), "no\n");
  auto undone = undo_rejected_change(host_files, *token);
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(rig->host_bash("cat " + dir + "/a.txt"), "a\n");
  auto forced = reject_turn_file(host_files, "h1", 1, "b.txt", true);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(rig->host_bash("cat " + dir + "/b.txt"), "one\ntwo\n");

  rig->host_bash("rm -rf " + dir + " ~/.local/bin/ondrel ~/.ondrel");
}

// The host's service answers at most 5000 paths a stat request and stops git
// at 32 MiB: neither limit may shorten an answer silently.
TEST(ReviewRig, LongListsAndLongOutputsOnAHost) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  ondrel::HostFileService host_files;
  testing::ReviewSandbox local;
  const Host host = std::string(SshRig::kAlias);
  const std::string dir = rig->home() + "/" + rig->scratch() + "/review-long";
  // The names starting with zz sort behind the 5001 f files, so in git's order they come after the
  // first 5000 paths. One is exactly 20 MiB (20971520 bytes), the other a byte more. big.bin is
  // committed, and its 34000000 bytes are above 32 MiB (33554432).
  rig->host_bash("rm -rf " + dir + " && mkdir -p " + dir + " && cd " + dir +
                 " && git init -q && for i in $(seq 1 5001); do : > f$i; done"
                 " && head -c 20971521 /dev/zero > zz-large.bin && head -c 20971520 /dev/zero > zz-limit.bin"
                 " && head -c 34000000 /dev/zero > big.bin && git add big.bin"
                 " && git -c user.name=t -c user.email=t@e.org commit -qm base");

  auto tree = snapshot_worktree_tree(host_files, host, dir);
  ASSERT_TRUE(tree) << tree.error();
  const std::string listed = rig->host_bash("cd " + dir + " && git ls-tree --name-only " + *tree +
                                            " | grep zz- || true");
  // Were the sizes past the first request lost, zz-large.bin would be listed as well; a file of
  // exactly the limit is still taken.
  EXPECT_EQ(listed, "zz-limit.bin\n");

  auto blob = run_git(host_files, host, dir, {"cat-file", "blob", "HEAD:big.bin"});
  // Output cut short has to come back as an error, or the caller would take the first part for the
  // whole file.
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error(), "git wrote more than 32 MiB");

  rig->host_bash("rm -rf " + dir);
}

}  // namespace
}  // namespace ondrel::review

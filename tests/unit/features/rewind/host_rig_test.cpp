// Turn points of a session whose folder lies on a host: the points, the
// preview, going back, its undo and forgetting, all through the host file
// service over ssh to the test server.
#include <gtest/gtest.h>

#include "app_api/dispatch.hpp"
#include "features/hostfs/client.hpp"
#include "features/hostfs/service.hpp"
#include "features/rewind/go_back.hpp"
#include "features/rewind/place.hpp"
#include "features/rewind/points.hpp"
#include "features/rewind/preview.hpp"
#include "features/rewind/rewind_fixture.hpp"
#include "features/rewind/store_files.hpp"
#include "support/command_call.hpp"
#include "support/host_files_state.hpp"
#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel::rewind {
// Declared by hand here; the transcript test calls it to put the rewind commands on a dispatcher
// of its own.
void register_commands(Dispatcher&);
namespace {

using testing::call_command;
using testing::SshRig;

// A small repository on the test server, paired with a sandbox on this machine. Tests change the
// worktree with in_dir() as an agent would and read the refs back with refs(), while the code
// under test reaches the same folder through host_files.
struct HostBox {
  ondrel::HostFileService host_files;
  SshRig* rig;
  testing::RewindSandbox local;
  std::optional<std::string> host = std::string(SshRig::kAlias);
  std::string dir;

  // The old folder goes first, so leftovers of an aborted run cannot leak in. The steps are joined
  // by &&, so a failed one stops the rest, and the identity is passed to the commit itself, so the
  // server needs no git configuration. The tree holds one case of each kind: plain files, a nested
  // file, an executable and a link.
  explicit HostBox(SshRig* r) : rig(r), dir(r->home() + "/" + r->scratch() + "/rewind") {
    sh("rm -rf " + dir + " && mkdir -p " + dir + "/sub/deep && cd " + dir +
       " && git init -q && echo keep > keep.txt && echo a > a.txt && echo b > sub/deep/b.txt"
       " && printf '#!/bin/sh\\n' > run.sh && chmod 755 run.sh && ln -s a.txt link"
       " && git add -A && git -c user.name=t -c user.email=t@e.org commit -qm one");
  }
  // Runs after a failed ASSERT too, since that returns from the test body.
  ~HostBox() { rig->host_bash("rm -rf " + dir); }
  std::string sh(const std::string& script) const { return rig->host_bash(script); }
  std::string in_dir(const std::string& script) const { return sh("cd " + dir + " && " + script); }
  // One full ref name per line, and an empty string when there are none.
  std::string refs() const { return in_dir("git for-each-ref --format='%(refname)' refs/ondrel/"); }
  CancelFlag flag() const { return std::make_shared<std::atomic<bool>>(false); }
};

// One "status path" line per file, so comparing the text checks the order as well.
std::string listed(const std::vector<FileOut>& files) {
  std::string out;
  for (const auto& f : files) out += f.status + " " + f.path + "\n";
  return out;
}

TEST(RewindHostRig, PointsPreviewGoingBackUndoAndForgetOnAHost) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  HostBox box(rig);
  // A turn in a subfolder keeps its point at the repository top.
  EXPECT_EQ(save_turn_point_now(box.host_files, box.host, "h1", box.dir + "/sub"), box.dir);
  // The book is loaded by session id alone, without a host, while the refs it speaks of lie in the
  // host's repository.
  auto book = load_book("h1");
  ASSERT_TRUE(book);
  EXPECT_EQ(book->host, box.host);
  EXPECT_EQ(book->root, box.dir);
  ASSERT_EQ(book->points.size(), 1u);
  EXPECT_EQ(box.refs(), "refs/ondrel/turns/h1/1\n");
  // The name stands twice because the format prints the author and then the subject, which begins
  // with the same word.
  EXPECT_EQ(box.in_dir("git log -1 --format='%an %s' refs/ondrel/turns/h1/1"),
            "Ondrel Ondrel: the worktree before a prompt\n");
  // rev-parse prints 40 hex digits and a newline; substr drops the newline.
  EXPECT_EQ(book->points[0].head, box.in_dir("git rev-parse HEAD").substr(0, 40));

  // The agent's turn: an edit, a new file, a removed file that empties its
  // folders, a lost execute bit and a link turned into a file.
  box.in_dir("echo A > a.txt && echo n > new.txt && rm -r sub && chmod 644 run.sh && rm link && echo x > link");
  // The statuses tell what going back would do, not what the turn did: new.txt, which the turn
  // added, is D, and the removed sub/deep/b.txt is A. The lost execute bit alone makes run.sh an
  // M, and the file in place of the link is a T.
  auto preview = preview_of_going_back(box.host_files, "h1", 1, box.flag());
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(listed(preview->files), "M a.txt\nT link\nD new.txt\nM run.sh\nA sub/deep/b.txt\n");
  EXPECT_FALSE(preview->head_moved);
  EXPECT_FALSE(preview->busy);

  // With false the number names a turn point, with true a saved undo state. The result carries the
  // number of the state saved for undoing this very step.
  auto back = go_back_to(box.host_files, "h1", false, 1, box.flag());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->undo, 1u);
  EXPECT_EQ(listed(back->files), listed(preview->files));
  // In order: both file contents, the link's target, the restored mode, then the listing, where
  // new.txt is missing.
  EXPECT_EQ(box.in_dir("cat a.txt sub/deep/b.txt && readlink link && stat -c %a run.sh && ls"),
            "a\nb\na.txt\n755\na.txt\nkeep.txt\nlink\nrun.sh\nsub\n");
  // Nothing of the scratch folder is left in the git folder.
  EXPECT_EQ(box.in_dir("ls .git | grep -c ondrel-rewind || true"), "0\n");
  EXPECT_EQ(box.refs(), "refs/ondrel/turns/h1/1\nrefs/ondrel/turns/h1/undo-1\n");

  // Undoing saves a state of its own too, hence number 2.
  auto undo = go_back_to(box.host_files, "h1", true, 1, box.flag());
  ASSERT_TRUE(undo) << undo.error();
  EXPECT_EQ(undo->undo, 2u);
  // Here link is a plain file again holding x, and sub is gone as a folder, not just emptied.
  EXPECT_EQ(box.in_dir("cat a.txt new.txt link && stat -c %a run.sh && test ! -e sub && echo gone"),
            "A\nn\nx\n644\ngone\n");

  // A point whose tree is gone from the repository is no longer kept.
  EXPECT_EQ(go_back_to(box.host_files, "h1", false, 7, box.flag()).error(), kNotKept);
  // Point 1 still exists, so the error can come from nothing but the flag set before the call.
  auto cancelled = box.flag();
  cancelled->store(true);
  EXPECT_EQ(go_back_to(box.host_files, "h1", false, 1, cancelled).error(), "Cancelled. Nothing was changed.");

  // Forgetting clears the point and the undo refs on the host. Loading the book afterwards still
  // succeeds and gives an empty one.
  ASSERT_TRUE(forget_turn_points(box.host_files, "h1"));
  EXPECT_EQ(box.refs(), "");
  EXPECT_TRUE(load_book("h1")->root.empty());
}

// Calls the place functions directly, because the test has to edit a file between the snapshot and
// the restore.
TEST(RewindHostRig, AFileEditedAfterTheSnapshotRollsEverythingBackOnAHost) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  HostBox box(rig);
  const TurnPlace place{box.host, box.dir};
  const auto limit = OpLimit::fresh(std::chrono::seconds(60));
  // The host's clock (here the same machine's).
  EXPECT_NEAR(static_cast<double>(place_now_ms(box.host_files, place)), static_cast<double>(now_ms()), 5000.0);
  auto target = place_snapshot(box.host_files, limit, place);
  ASSERT_TRUE(target) << target.error();
  // Gives the restore three files to bring back. keep.txt is then edited once more, so it no
  // longer matches now_tree, and the other two show whether work on them was rolled back.
  box.in_dir("echo two > a.txt && echo two > keep.txt && rm sub/deep/b.txt");
  auto now_tree = place_snapshot(box.host_files, limit, place);
  ASSERT_TRUE(now_tree) << now_tree.error();
  box.in_dir("echo three > keep.txt");  // after the snapshot
  auto r = place_restore(box.host_files, limit, place, *now_tree, *target);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().partial);
  EXPECT_EQ(r.error().message, "keep.txt changed while going back. Nothing was changed.");
  // The state from just before the restore: a.txt still holds two, the late edit of keep.txt
  // survives and b.txt was not brought back.
  EXPECT_EQ(box.in_dir("cat a.txt keep.txt && test ! -e sub/deep/b.txt && echo still-gone"),
            "two\nthree\nstill-gone\n");

  box.in_dir("echo two > keep.txt && rm a.txt && mkdir a.txt && echo x > a.txt/inner");
  auto with_folder = place_snapshot(box.host_files, limit, place);
  ASSERT_TRUE(with_folder) << with_folder.error();
  // The tree that had a.txt as a file: the folder standing there now is left.
  auto changes = place_changes(box.host_files, limit, place, *with_folder, *target);
  ASSERT_TRUE(changes) << changes.error();
  // Going from the folder to the file would need a.txt itself as an A, but it is reported under
  // left instead, and just the file inside it is listed.
  EXPECT_EQ(listed(changes->files), "D a.txt/inner\nM keep.txt\nA sub/deep/b.txt\n");
  EXPECT_EQ(changes->left, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(box.in_dir("ls .git | grep -c ondrel-rewind || true"), "0\n");

  // A folder that is now a link to another one: nothing goes back through it.
  box.in_dir("rm -rf sub a.txt && mkdir -p ../rewind-elsewhere/deep && ln -s ../rewind-elsewhere sub");
  // The link's target has a deep folder, so writing sub/deep/b.txt through it would work and land
  // outside the repository. The path must be reported as left, and the empty listing below proves
  // that nothing was written there.
  auto linked = place_snapshot(box.host_files, limit, place);
  ASSERT_TRUE(linked) << linked.error();
  auto restored = place_restore(box.host_files, limit, place, *linked, *target);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(restored->left, std::vector<std::string>{"sub/deep/b.txt"});
  EXPECT_EQ(box.sh("ls -A " + box.dir + "/../rewind-elsewhere/deep && rm -rf " + box.dir + "/../rewind-elsewhere"), "");
}

TEST(RewindHostRig, AConversationOnAHostIsCutThereAsItIsHere) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  HostBox box(rig);
  // Lines that could make two implementations differ: odd spacing, a CRLF ending, blank lines,
  // text that is no JSON, a large integer, raw and escaped characters, and a meta line with the
  // same T2 as the message to cut at. The snapshot naming u2 and the blob repeating "again" stand
  // before that message, yet must not reach the copy.
  const std::string lines =
      std::string(R"({"type":"summary","sessionId":"aaaa-1111","n":12345678901234,"f":0.5,"u":"é \u00e9 ✓"})") + "\n" +
      R"({"type": "user", "sessionId": "aaaa-1111", "timestamp": "T1", "message": {"content": "first"}})" + "\r\n" +
      "\n  \nnot json\n" + R"({"type":"user","isMeta":true,"timestamp":"T2","message":{"content":"meta"}})" + "\n" +
      R"({"type":"assistant","uuid":"a1","timestamp":"T1b","message":{"content":"ok"}})" + "\n" +
      R"({"type":"file-history-snapshot","messageId":"u2"})" + "\n" +
      R"({"type":"api-request-blob","message":{"content":"again"}})" + "\n" + R"({"type":"ai-title"})" + "\n" +
      R"({"type":"user","uuid":"u2","sessionId":null,"timestamp":"T2","message":{"content":[{"type":"text","text":"again"}]}})" +
      "\n" + R"({"type":"assistant","sessionId":"aaaa-1111","timestamp":"T3","message":{"content":"later"}})" + "\n";
  testing::Sandbox here;
  here.set_env("CLAUDE_CONFIG_DIR", here.path("claude").string());
  here.write("claude/projects/x/aaaa-1111.jsonl", lines);
  Dispatcher d;
  testing::hand_host_files(d, box.host_files);
  register_commands(d);
  // The local run supplies the expected value and the expected bytes for the host run below.
  auto local = call_command(d, "rewind_fork_claude",
                            {{"cwd", "/x"}, {"sid", "aaaa-1111"}, {"ts", "T2"}, {"newSid", "bbbb-2222"}});
  ASSERT_TRUE(local.ok) << local.text;

  // The host's transcript lies in its projects folder under the folder's name.
  std::string encoded = box.dir;
  // Every character that is not a letter or digit becomes a dash, so /home/u/rewind gives
  // -home-u-rewind. The cast is needed because isalnum is undefined for negative values.
  for (char& c : encoded)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  const std::string folder = "~/.claude/projects/" + encoded;
  std::string escaped;
  // Writing each byte as an octal escape keeps quotes, backslashes and percent signs away from the
  // shell and printf. A newline becomes \012, and as unsigned char the byte 0xC3 becomes \303
  // instead of a sign-extended number.
  for (unsigned char c : lines) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "\\%03o", c);
    escaped += octal;
  }
  box.sh("mkdir -p " + folder + " && printf '" + escaped + "' > " + folder + "/aaaa-1111.jsonl");
  const Json args{
      {"cwd", box.dir}, {"sid", "aaaa-1111"}, {"ts", "T2"}, {"newSid", "bbbb-2222"}, {"host", SshRig::kAlias}};
  auto forked = call_command(d, "rewind_fork_claude", args);
  ASSERT_TRUE(forked.ok) << forked.text;
  EXPECT_EQ(forked.value(), local.value());
  EXPECT_EQ(box.sh("cat " + folder + "/bbbb-2222.jsonl"), here.read("claude/projects/x/bbbb-2222.jsonl"));
  EXPECT_EQ(box.sh("grep -c 'again\\|u2' " + folder + "/bbbb-2222.jsonl || true"), "0\n");
  // The copy is readable by its owner alone. The four entries are ".", "..", the transcript and
  // its copy, so no temporary file stays behind.
  EXPECT_EQ(box.sh("stat -c %a " + folder + "/bbbb-2222.jsonl && ls -a " + folder + " | wc -l"), "600\n4\n");
  // The copy is never replaced, and a message no longer there is named.
  EXPECT_FALSE(call_command(d, "rewind_fork_claude", args).ok);
  // A fresh newSid keeps the existing copy from being the cause of the failure, leaving the
  // unknown timestamp T9.
  Json gone = args;
  gone["ts"] = "T9";
  gone["newSid"] = "cccc-3333";
  EXPECT_EQ(call_command(d, "rewind_fork_claude", gone).text,
            "That message is not in the session's transcript any more.");
  gone["sid"] = "dddd-4444";
  EXPECT_EQ(call_command(d, "rewind_fork_claude", gone).text, "This session has no transcript to go back in.");
  // This folder lies outside box.dir, so the destructor would not remove it.
  box.sh("rm -rf " + folder);
}

}  // namespace
}  // namespace ondrel::rewind

/*
 * Tests going back to a saved turn point against real repositories, from the preview to the undo.
 * A point is a git tree of the worktree; preview_going_back compares it with the folder as it is
 * now, go_back also saves the present state under an undo number and changes the files, and
 * restore_worktree makes the change from two given trees. Its tests often edit the folder between
 * the snapshot and the call, as another program might. The table of running turns is process-wide,
 * and another session's entry there makes its folder busy.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "base/text.hpp"
#include "features/hostfs/service.hpp"
#include "features/review/recording.hpp"
#include "features/rewind/go_back.hpp"
#include "features/rewind/ops.hpp"
#include "features/rewind/points.hpp"
#include "features/rewind/preview.hpp"
#include "features/rewind/restore.hpp"
#include "features/rewind/rewind_fixture.hpp"
#include "features/rewind/store_files.hpp"

namespace ondrel::rewind {
namespace {

using testing::RewindSandbox;

// A repository with a first turn point saved for the session "s1".
struct PointSandbox : RewindSandbox {
  // The point is saved on a clean worktree, so its tree holds the same files as the commit,
  // .gitignore among them.
  PointSandbox() {
    git("echo keep > keep.txt && echo a > a.txt && echo b > b.txt && mkdir -p dir && echo c > dir/c.txt"
        " && printf '*.log\\n' > .gitignore && git add -A && git commit -qm one");
    save_point();
  }
  void save_point() { save_turn_point_now(std::nullopt, "s1", repo.string()); }
  CancelFlag flag() const { return std::make_shared<std::atomic<bool>>(false); }
  // Gives one line a file, such as "M b.txt", so one comparison checks paths, statuses and order.
  std::string files_of(const Json& answer) const {
    std::string out;
    for (const auto& f : answer["files"])
      out += f["status"].get<std::string>() + " " + f["path"].get<std::string>() + "\n";
    return out;
  }
};

TEST(RewindPreview, ThePointJustSavedChangesNothing) {
  PointSandbox box;
  auto preview = preview_going_back("s1", 1, box.flag());
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(json::dump(*preview), R"({"files":[],"left":[],"head_moved":false,"busy":null})");
}

TEST(RewindPreview, ListsDeletedCreatedAndEditedFilesAndWhatStaysAlone) {
  PointSandbox box;
  // Statuses tell what going back would do: a.txt, deleted since, is added again, and new.txt is
  // deleted. The commit is what makes head_moved true; the point stays as it was.
  box.git("rm a.txt && echo new > new.txt && echo edited > b.txt && git commit -qam two");
  {
    auto& table = review::running_turns();
    std::lock_guard lock(table.mu);
    table.turns["other"] = review::make_place_key(std::nullopt, box.repo);
  }
  auto preview = preview_going_back("s1", 1, box.flag());
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(box.files_of(*preview), "A a.txt\nM b.txt\nD new.txt\n");
  EXPECT_EQ((*preview)["head_moved"], true);
  EXPECT_EQ((*preview)["busy"], std::string(kFolderBusy));
  EXPECT_EQ(preview_going_back("s1", 7, box.flag()).error(), kNotKept);
  EXPECT_EQ(preview_going_back("none", 1, box.flag()).error(), "There is nothing to go back to yet.");
}

TEST(RewindPreview, IgnoredFileInTheWayIsLeftAlone) {
  RewindSandbox box;
  box.git("echo x > x.log && echo a > a.txt && git add a.txt && git commit -qm one");
  save_turn_point_now(std::nullopt, "s1", box.repo.string());  // x.log is untracked, not ignored
  // The point holds x.log, but with this rule the present snapshot passes over it, so the point's
  // copy looks like a file to add. One is already there that an undo state would not hold, so it
  // is left.
  box.put(".gitignore", "*.log\n");
  auto preview = preview_going_back("s1", 1, std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(json::dump((*preview)["files"]), R"([{"path":".gitignore","status":"D"}])");
  EXPECT_EQ(json::dump((*preview)["left"]), R"(["x.log"])");
}

TEST(RewindPreview, SubmodulesAndPathsBelowLinkedFoldersAreLeft) {
  RewindSandbox box;
  box.mkdir("repo/real");
  ::symlink("real", (box.repo / "linked").c_str());
  const std::string a(40, 'a'), b(40, 'b'), z = "000000";
  std::string raw;
  // Builds one record in the shape of git's raw diff with -z: modes, ids and status up to a zero
  // byte, then the path up to another. Mode 160000 is a submodule.
  auto entry = [&](std::string src, std::string dst, std::string status, std::string path) {
    raw += ":" + src + " " + dst + " " + a + " " + b + " " + status + std::string(1, '\0') + path +
           std::string(1, '\0');
  };
  entry("160000", "160000", "M", "sub");
  entry("100644", z, "D", "linked/f.txt");
  entry("100644", "100644", "M", "real/f.txt");
  // A record without a status is read as M, which is why two changes come out: real/f.txt and this
  // one.
  raw += ":100644 100644 " + a + std::string(1, '\0') + "short.txt" + std::string(1, '\0');  // no status part
  auto diff = read_tree_diff(box.repo, raw);
  ASSERT_TRUE(diff);
  ASSERT_EQ(diff->changes.size(), 2u);
  EXPECT_EQ(diff->changes[0].path, "real/f.txt");
  EXPECT_EQ(diff->changes[1].status, 'M');
  EXPECT_EQ(diff->left, (std::vector<std::string>{"sub", "linked/f.txt"}));
  raw.clear();
  // A path leading out of the worktree fails the whole reading; it is not merely put in left.
  entry("100644", "100644", "M", "../escape");
  EXPECT_EQ(read_tree_diff(box.repo, raw).error(), "not a path inside the worktree");
}

// A file renamed in letter case only, on a folder that ignores case, is one
// file under both names (a hard link stands in for that here): both are
// changes, whatever the letters.
TEST(RewindPreview, ALetterCaseRenameIsAChangeUnderBothSpellings) {
  const std::string a(40, 'a'), z = "000000", nul(1, '\0');
  // The second pair differs in a letter outside ASCII, where folding just A to Z would not match
  // the names.
  const std::pair<std::string, std::string> names[] = {{"A.txt", "a.txt"}, {"\xc3\x84rger.txt", "\xc3\xa4rger.txt"}};
  for (const auto& [in_point, now] : names) {
    RewindSandbox box;
    box.put(now, "x");
    ASSERT_EQ(::link((box.repo / now).c_str(), (box.repo / in_point).c_str()), 0);
    // The point's spelling is added and the present one deleted. The added name is already on disk
    // and would normally be a file in the way; here it is the very file being deleted, so nothing
    // is left.
    const std::string raw = ":" + z + " 100644 " + z + "0000000000000000000000000000000000 " + a + " A" + nul +
                            in_point + nul + ":100644 " + z + " " + a + " " + z +
                            "0000000000000000000000000000000000 D" + nul + now + nul;
    auto diff = read_tree_diff(box.repo, raw);
    ASSERT_TRUE(diff) << in_point;
    EXPECT_EQ(diff->changes.size(), 2u) << in_point;
    EXPECT_TRUE(diff->left.empty()) << in_point;
  }
}

TEST(RewindPreview, ACancelBeforeTheSnapshotChangesNothing) {
  PointSandbox box;
  box.git("echo edited > b.txt");
  auto cancelled = box.flag();
  cancelled->store(true);
  EXPECT_EQ(preview_going_back("s1", 1, cancelled).error(), kCancelled);
  EXPECT_EQ(go_back("s1", false, 1, cancelled).error(), kCancelled);
  EXPECT_EQ(box.file("b.txt"), "edited\n");
  // The lone ref is the point itself: the cancel came before an undo state was saved.
  EXPECT_EQ(box.refs(), "refs/ondrel/turns/s1/1\n");
}

TEST(RewindGoBack, GoesBackAndUndoAndUndoOfTheUndo) {
  PointSandbox box;
  box.git("rm a.txt && echo new > new.txt && echo edited > b.txt && rm dir/c.txt && rmdir dir");
  // The second argument says what the number counts: turn points with false, undo states with
  // true.
  auto back = go_back("s1", false, 1, box.flag());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)["undo"], 1);
  EXPECT_EQ(box.files_of(*back), "A a.txt\nM b.txt\nA dir/c.txt\nD new.txt\n");
  EXPECT_EQ(box.file("a.txt"), "a\n");
  EXPECT_EQ(box.file("b.txt"), "b\n");
  EXPECT_EQ(box.file("dir/c.txt"), "c\n");
  EXPECT_FALSE(box.exists("new.txt"));
  EXPECT_EQ(box.git("git status --porcelain"), "");
  EXPECT_EQ(box.git("git log -1 --format=%s refs/ondrel/turns/s1/undo-1"), "Ondrel: the worktree before going back\n");

  auto undo = go_back("s1", true, 1, box.flag());
  ASSERT_TRUE(undo) << undo.error();
  // An undo also saves the state it leaves, here under 2, which is what the redo below goes to.
  EXPECT_EQ((*undo)["undo"], 2);
  EXPECT_FALSE(box.exists("a.txt"));
  // dir held just c.txt after going back, so removing that file has to take the empty folder
  // along.
  EXPECT_FALSE(box.exists("dir"));
  EXPECT_EQ(box.file("new.txt"), "new\n");
  EXPECT_EQ(box.file("b.txt"), "edited\n");

  auto redo = go_back("s1", true, 2, box.flag());
  ASSERT_TRUE(redo) << redo.error();
  EXPECT_EQ((*redo)["undo"], 3);
  EXPECT_EQ(box.file("a.txt"), "a\n");
  EXPECT_FALSE(box.exists("new.txt"));
  // Neither git's index lock nor a working folder of the operation may stay behind; a leftover
  // lock would block later git commands.
  EXPECT_FALSE(std::filesystem::exists(box.repo / ".git/index.lock"));
  for (const auto& e : std::filesystem::directory_iterator(box.repo / ".git"))
    EXPECT_FALSE(e.path().filename().string().starts_with("ondrel-rewind-")) << e.path();

  // Going back to where the folder is still records a state.
  auto same = go_back("s1", false, 1, box.flag());
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(json::dump(*same), R"({"undo":4,"files":[],"left":[]})");
}

TEST(RewindGoBack, ModesComeBackFromThePoint) {
  RewindSandbox box;
  box.git(
      "echo run > run.sh && chmod 755 run.sh && echo plain > plain.txt && chmod 600 plain.txt"
      " && ln -s plain.txt link && echo s > secret && chmod 600 secret && git add -A && git commit -qm one");
  save_turn_point_now(std::nullopt, "s1", box.repo.string());
  box.git("rm run.sh plain.txt link && echo changed > secret");
  auto back = go_back("s1", false, 1, std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(back) << back.error();
  // git keeps no more of a plain file's permissions than whether it is executable, so 0755 comes
  // back as it was and 0600 as 0644.
  EXPECT_EQ(testing::mode_of(box.repo / "run.sh"), 0755u);
  EXPECT_EQ(testing::mode_of(box.repo / "plain.txt"), 0644u);
  struct stat st{};
  // lstat, since stat would follow the link and describe plain.txt.
  ASSERT_EQ(::lstat((box.repo / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(std::filesystem::read_symlink(box.repo / "link"), "plain.txt");
  // A file that comes back takes the point's mode, not the bits it has now.
  EXPECT_EQ(box.file("secret"), "s\n");
  EXPECT_EQ(testing::mode_of(box.repo / "secret"), 0644u);
}

TEST(RewindGoBack, APrunedTreeIsNoLongerKeptAndChangesNothing) {
  PointSandbox box;
  auto book = load_book("s1");
  // A loose object lies in a folder named by the first two digits of its id, with the remaining
  // digits as the file name, hence the split at 2 below.
  const std::string tree = book->points[0].tree;
  // The point's tree is written loose; removing it stands for git's pruning.
  box.git("git update-ref -d refs/ondrel/turns/s1/1 && rm -f .git/objects/" + tree.substr(0, 2) + "/" + tree.substr(2));
  box.git("echo edited > b.txt");
  EXPECT_EQ(go_back("s1", false, 1, box.flag()).error(), kNotKept);
  // The refusal comes before a state is saved, so no undo number is used up and undo 1 below finds
  // nothing.
  EXPECT_EQ(load_book("s1")->next_saved, 0u);
  EXPECT_EQ(box.file("b.txt"), "edited\n");
  EXPECT_EQ(go_back("s1", true, 1, box.flag()).error(), kNotKept);
}

TEST(RewindGoBack, AnotherSessionsTurnRefusesAndAGoneFolderIsNamed) {
  PointSandbox box;
  {
    auto& table = review::running_turns();
    std::lock_guard lock(table.mu);
    table.turns["other"] = review::make_place_key(std::nullopt, box.repo);
  }
  EXPECT_EQ(go_back("s1", false, 1, box.flag()).error(), kFolderBusy);
  {
    auto& table = review::running_turns();
    std::lock_guard lock(table.mu);
    table.turns.clear();
  }
  // This book names a folder that was not created. The table is cleared above, so a busy folder
  // cannot be the reason for the refusal.
  Book gone{.id = "g", .root = (box.root / "gone").string()};
  ASSERT_TRUE(save_book(gone));
  EXPECT_EQ(go_back("g", false, 1, box.flag()).error(), "The folder of this session is not there any more.");
}

TEST(RewindGoBack, AnotherSessionsTurnInASubfolderRefusesAtTheTop) {
  PointSandbox box;
  HostFileService host_files;
  // Connects the review's start marks to the saving of turn points, which is how "other" gets its
  // point without a direct save.
  install_turn_hook();
  const std::string sub = (box.repo / "dir").string();
  // The change review's start mark keeps the other session's point and
  // counts its turn as running at the repository top until its end mark.
  ASSERT_TRUE(review::mark_turn(host_files, std::nullopt, "other", sub, "start"));
  {
    auto& table = review::running_turns();
    std::lock_guard lock(table.mu);
    // Checked first because the subscript below would insert an empty entry for a missing session.
    ASSERT_TRUE(table.turns.contains("other"));
    EXPECT_EQ(table.turns["other"].folder, box.repo);
  }
  auto points = turn_points("other");
  ASSERT_TRUE(points) << points.error();
  ASSERT_EQ(points->size(), 1u);
  EXPECT_EQ(load_book("other")->root, box.repo.string());
  EXPECT_EQ(go_back("s1", false, 1, box.flag()).error(), kFolderBusy);
  ASSERT_TRUE(review::mark_turn(host_files, std::nullopt, "other", sub, "end"));
  EXPECT_TRUE(go_back("s1", false, 1, box.flag())) << "the turn has ended";
  EXPECT_EQ(turn_points("other")->size(), 1u) << "an end keeps no point";
  // The saver is process-wide and would otherwise stay installed for later tests.
  review::set_turn_point_saver({});
}

TEST(RewindRestore, AFileEditedAfterTheSnapshotRollsEverythingBack) {
  PointSandbox box;
  auto target = load_book("s1")->points[0].tree;
  box.git("echo two > a.txt && echo two > b.txt");
  // now_tree is what restore_worktree takes the folder to hold. b.txt is then edited and no longer
  // matches it, so a.txt, which sorts before it, has to end up as two again.
  auto now_tree = snapshot_tree(box.limit(), box.repo);
  box.git("echo three > b.txt");  // after the snapshot
  auto r = restore_worktree(box.limit(), box.repo, *now_tree, target);
  ASSERT_FALSE(r);
  // partial is false when the folder is back as it was; the message then ends in "Nothing was
  // changed."
  EXPECT_FALSE(r.error().partial);
  EXPECT_EQ(r.error().message, "b.txt changed while going back. Nothing was changed.");
  EXPECT_EQ(box.file("a.txt"), "two\n");
  EXPECT_EQ(box.file("b.txt"), "three\n");
}

// Each current file is checked right after it is moved aside, so an edit
// is named before a later file is touched; a path that can no longer be
// reached is named as the person would look for it.
TEST(RewindRestore, TheFirstProblemMetIsTheReason) {
  // before runs ahead of the snapshot of the present state and after behind it, so after plays the
  // edit made meanwhile. TARGET in before is no command but marks where the tree to go back to is
  // taken; without it the target is the saved point.
  struct Case {
    std::string name, before, after, message;
  } cases[] = {
      {"an edit before a file that cannot be reached", "echo two > a.txt && echo two > dir/c.txt",
       "echo three > a.txt && rm -r dir && echo x > dir", "a.txt changed while going back. Nothing was changed."},
      {"a folder that became a file", "echo two > dir/c.txt", "rm -r dir && echo x > dir",
       "dir/c.txt changed while going back. Nothing was changed."},
      {"a file where a new file's folders go", "mkdir -p x/y && echo f > x/y/f.txt && TARGET && rm -r x", "echo x > x",
       "<root>/x/y: Not a directory (os error 20) Nothing was changed."},
  };
  for (const auto& c : cases) {
    PointSandbox box;
    std::string target = load_book("s1")->points[0].tree;
    const auto at = c.before.find(" && TARGET && ");
    if (at != std::string::npos) {
      box.git(c.before.substr(0, at));
      target = *snapshot_tree(box.limit(), box.repo);
      // 14 is the length of " && TARGET && ", so the script goes on right behind the marker.
      box.git(c.before.substr(at + 14));
    } else {
      box.git(c.before);
    }
    auto now_tree = snapshot_tree(box.limit(), box.repo);
    ASSERT_TRUE(now_tree) << c.name;
    box.git(c.after);
    // In the first case both files have a problem; a.txt comes first in path order, so it gives
    // the reason.
    auto r = restore_worktree(box.limit(), box.repo, *now_tree, target);
    ASSERT_FALSE(r) << c.name;
    std::string want = c.message;
    if (want.starts_with("<root>")) want = box.repo.string() + want.substr(6);
    EXPECT_EQ(r.error().message, want) << c.name;
    EXPECT_FALSE(r.error().partial) << c.name;
  }
}

// Each staged file is fetched by itself in the tree's order: the first
// object the repository lacks is the one named, whatever its kind.
TEST(RewindRestore, StagingNamesTheFirstMissingObject) {
  PointSandbox box;
  const std::string first(40, '1'), second(40, '2');
  // --missing lets mktree build a tree naming objects that do not exist. The output is trimmed
  // because its newline is no part of the id.
  const std::string target(text::trim(
      box.git("printf '100644 blob " + first + "\\ta\\n120000 blob " + second + "\\tb\\n' | git mktree --missing")));
  auto now_tree = snapshot_tree(box.limit(), box.repo);
  auto r = restore_worktree(box.limit(), box.repo, *now_tree, target);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().partial);
  EXPECT_TRUE(r.error().message.starts_with("git cat-file: ")) << r.error().message;
  EXPECT_NE(r.error().message.find(first), std::string::npos) << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with(" Nothing was changed.")) << r.error().message;
  // The target has no a.txt, so going on would have deleted it.
  EXPECT_EQ(box.file("a.txt"), "a\n");
}

// A cancel while one file's contents are fetched starts no further fetch,
// and the folder and the git folder are as they were.
TEST(RewindRestore, ACancelDuringStagingFetchesNoMoreFiles) {
  PointSandbox box;
  auto target = load_book("s1")->points[0].tree;
  box.git("echo two > a.txt && echo two > b.txt && echo two > dir/c.txt");
  auto now_tree = snapshot_tree(box.limit(), box.repo);
  ASSERT_TRUE(now_tree);
  // Looked up before PATH is changed; afterwards the name would lead to the script below, which
  // would then start itself without end.
  const std::string real_git(text::trim(box.sh("command -v git")));
  const auto log = box.path("fetches"), go = box.path("go");
  // Notes each cat-file call and holds it until the file go appears; other git commands pass
  // straight through.
  box.write("bin/git", "#!/bin/sh\nif [ \"$1\" = cat-file ]; then\n  echo \"$*\" >> '" + log.string() +
                           "'\n  while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\nfi\nexec '" + real_git +
                           "' \"$@\"\n");
  ::chmod(box.path("bin/git").c_str(), 0755);
  box.set_env("PATH", box.path("bin").string() + ":" + std::getenv("PATH"));
  auto cancel = box.flag();
  auto limit = OpLimit::fresh(std::chrono::seconds(60), cancel);
  std::expected<RestoreOutcome, RestoreFailure> r = std::unexpected(RestoreFailure{});
  std::thread run([&] { r = restore_worktree(limit, box.repo, *now_tree, target); });
  // Waits up to about 5 seconds (500 times 10 ms) for the first fetch to be noted.
  for (int i = 0; i < 500 && box.read("fetches").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The cancel must be set before go lets the held fetch finish, or a second one could start in
  // between.
  cancel->store(true);
  box.write("go", "");
  run.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Cancelled. Nothing was changed.");
  EXPECT_FALSE(r.error().partial);
  const std::string fetches = box.read("fetches");
  // One line in the log is one fetch, though three files differ from the target.
  EXPECT_EQ(std::count(fetches.begin(), fetches.end(), '\n'), 1) << fetches;
  EXPECT_TRUE(fetches.starts_with("cat-file blob ")) << fetches;
  EXPECT_EQ(box.file("a.txt") + box.file("b.txt") + box.file("dir/c.txt"), "two\ntwo\ntwo\n");
  EXPECT_EQ(box.git("ls -d .git/ondrel-rewind-* 2>/dev/null || true"), "");
}

TEST(RewindRestore, AFolderWithFilesWhereAFileGoesRollsBack) {
  PointSandbox box;
  auto target = load_book("s1")->points[0].tree;
  box.git("echo two > a.txt && echo two > b.txt");
  auto now_tree = snapshot_tree(box.limit(), box.repo);
  // The new folder holds a file of its own, so it cannot give way to the point's b.txt without
  // losing inner.
  box.git("rm b.txt && mkdir b.txt && echo x > b.txt/inner");
  auto r = restore_worktree(box.limit(), box.repo, *now_tree, target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "b.txt is a folder with other files in it now. Nothing was changed.");
  EXPECT_EQ(box.file("a.txt"), "two\n");
  EXPECT_EQ(box.file("b.txt/inner"), "x\n");
}

TEST(RewindRestore, APathBelowAFolderNowLinkedIsLeftAndTheLinkNotFollowed) {
  PointSandbox box;
  auto target = load_book("s1")->points[0].tree;
  box.git("echo two > dir/c.txt");
  auto now_tree = snapshot_tree(box.limit(), box.repo);
  // After the snapshot, the folder becomes a link to a folder outside.
  box.mkdir("outside");
  // Same text as in the snapshot, so a check of the contents alone would not notice the link, and
  // following it would overwrite a file outside the worktree.
  box.write("outside/c.txt", "two\n");
  box.git("rm -r dir && ln -s ../outside dir");
  auto r = restore_worktree(box.limit(), box.repo, *now_tree, target);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->files.empty());
  EXPECT_EQ(r->left, std::vector<std::string>{"dir/c.txt"});
  EXPECT_EQ(box.read("outside/c.txt"), "two\n");
}

// Going back walks through folders and changes their entries; it never
// lists them, so a folder that can be searched and written but not read is
// no obstacle, for a file in it or a folder made in it.
TEST(RewindRestore, AFolderThatCannotBeListedIsStillWalkedThrough) {
  // Permission bits do not hold root back, so the test would prove nothing there.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any folder";
  PointSandbox box;
  box.git("mkdir dir/sub && echo s > dir/sub/s.txt");
  auto target = snapshot_tree(box.limit(), box.repo);
  ASSERT_TRUE(target) << target.error();
  box.git("rm -r dir/sub && echo two > dir/c.txt");
  auto now_tree = snapshot_tree(box.limit(), box.repo);
  ASSERT_TRUE(now_tree) << now_tree.error();
  // 0300 allows writing and searching but not reading. c.txt has to be replaced in this folder and
  // sub made anew.
  box.git("chmod 0300 dir");
  auto r = restore_worktree(box.limit(), box.repo, *now_tree, *target);
  // Given back before the checks, so a failed one does not leave a folder that the sandbox cannot
  // list.
  box.git("chmod 0700 dir");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(box.file("dir/c.txt"), "c\n");
  EXPECT_EQ(box.file("dir/sub/s.txt"), "s\n");
}

TEST(RewindRestore, ShortPathListNamesThreeAndCountsTheRest) {
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i <= 6; ++i) paths.push_back("/w/f" + std::to_string(i));
  // Six paths give three names and 6 - 3 = 3 more; with exactly three there is no count.
  EXPECT_EQ(short_path_list("/w", paths), "f1, f2, f3, 3 more");
  paths.resize(3);
  EXPECT_EQ(short_path_list("/w", paths), "f1, f2, f3");
  // A path outside the given folder stays absolute.
  EXPECT_EQ(short_path_list("/x", {"/w/f"}), "/w/f");
}

TEST(RewindOps, CancelReachesOnlyARunningOperation) {
  EXPECT_FALSE(cancel_rewind_op("efh-1"));
  auto first = register_rewind_op("efh-1");
  auto second = register_rewind_op("efh-1");  // replaces the first's entry
  // The newer registration owns the id, so the cancel sets its flag and leaves the first's alone.
  EXPECT_TRUE(cancel_rewind_op("efh-1"));
  EXPECT_FALSE(first->load());
  EXPECT_TRUE(second->load());
  remove_rewind_op("efh-1", first);
  EXPECT_FALSE(cancel_rewind_op("efh-1"));
}

}  // namespace
}  // namespace ondrel::rewind

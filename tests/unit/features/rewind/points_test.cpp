/*
 * Saves turn points in a local repository and checks the two places they live in: refs under
 * refs/ondrel/turns and a JSON book per session. The tests pass trees and times in milliseconds by
 * hand, so repeats and limits can be hit exactly without waiting. They then compare the book with
 * the refs, since dropping a point or state has to remove both. Saved undo states follow the same
 * pattern, except that partial ones outlive trimming and forgetting.
 */
#include "features/rewind/points.hpp"

#include <gtest/gtest.h>

#include <string>

#include "features/rewind/rewind_fixture.hpp"
#include "features/rewind/store.hpp"

namespace ondrel::rewind {
namespace {

using testing::RewindSandbox;

// Starts with one commit, so points have a head to record. tree_now() and book() dereference their
// results unchecked and are meant for cases where the snapshot or the load succeeds.
struct PointsSandbox : RewindSandbox {
  PointsSandbox() { git("echo one > a.txt && git add a.txt && git commit -qm one"); }
  std::string tree_now() { return *snapshot_tree(limit(), repo); }
  Book book(const std::string& id = "s1") { return *load_book(id); }
};

TEST(RewindPoints, RepeatsWithinOneAndAHalfSecondsMakeNoNewPoint) {
  PointsSandbox box;
  const std::string t1 = box.tree_now();
  // A new file is enough to make t2 differ from t1.
  box.put("b.txt", "b");
  const std::string t2 = box.tree_now();
  save_turn_point(std::nullopt, "s1", box.repo, t1, 10'000);
  save_turn_point(std::nullopt, "s1", box.repo, t1, 11'000);  // same tree 1 s later
  ASSERT_EQ(box.book().points.size(), 1u);
  // The gap is measured from the last point kept, at 10'000, not from the repeat dropped at
  // 11'000; counted from there it would be 500 ms and make no point.
  save_turn_point(std::nullopt, "s1", box.repo, t1, 11'500);  // exactly 1.5 s after the last point
  save_turn_point(std::nullopt, "s1", box.repo, t2, 11'510);  // another tree 10 ms later
  auto book = box.book();
  ASSERT_EQ(book.points.size(), 3u);
  EXPECT_EQ(book.points[0].n, 1u);
  EXPECT_EQ(book.points[2].n, 3u);
  EXPECT_EQ(book.points[2].tree, t2);
  EXPECT_EQ(book.points[0].head, box.git("git rev-parse HEAD").substr(0, 40));
  EXPECT_EQ(book.root, box.repo.string());
  EXPECT_EQ(box.refs(), "refs/ondrel/turns/s1/1\nrefs/ondrel/turns/s1/2\nrefs/ondrel/turns/s1/3\n");
  // The ref names a commit; ^{tree} peels it to the tree that was handed in.
  EXPECT_EQ(box.git("git rev-parse refs/ondrel/turns/s1/3^{tree}"), t2 + "\n");
  EXPECT_EQ(box.git("git log -1 --format=%s refs/ondrel/turns/s1/1"), "Ondrel: the worktree before a prompt\n");
}

TEST(RewindPoints, HostsAndBadIdsSaveNothing) {
  PointsSandbox box;
  const std::string t = box.tree_now();
  // Any host, an empty one too, even for a folder that is a repository here.
  for (const char* host : {"", "box"}) {
    save_turn_point(std::string(host), "s1", box.repo, t, 1);
    EXPECT_EQ(save_turn_point_now(std::string(host), "s1", box.repo.string()), std::nullopt) << host;
  }
  // The id becomes part of a ref name and a file name; a slash, a dot or 129 characters are
  // refused, without an error to the caller.
  for (const char* id : {"a/b", "a.b"}) save_turn_point(std::nullopt, id, box.repo, t, 1);
  save_turn_point(std::nullopt, std::string(129, 'a'), box.repo, t, 1);
  EXPECT_EQ(box.refs(), "");
  EXPECT_FALSE(std::filesystem::exists(box.review_folder / "rewind/s1.json"));
}

TEST(RewindPoints, KeepsTheNewestHundred) {
  PointsSandbox box;
  const std::string t = box.tree_now();
  // All 101 points share one tree, so they are spaced 2 s apart to stay clear of the repeat rule.
  // The last one pushes out number 1, and the rest keep their numbers.
  for (uint64_t i = 0; i < 101; ++i) save_turn_point(std::nullopt, "s1", box.repo, t, 10'000 + i * 2'000);
  auto book = box.book();
  ASSERT_EQ(book.points.size(), 100u);
  EXPECT_EQ(book.points.front().n, 2u);
  EXPECT_EQ(book.points.back().n, 101u);
  // The newline in the search text keeps 1 from matching 10 or 100.
  EXPECT_EQ(box.refs().find("refs/ondrel/turns/s1/1\n"), std::string::npos);
  EXPECT_NE(box.refs().find("refs/ondrel/turns/s1/2\n"), std::string::npos);
}

TEST(RewindPoints, AnotherFolderStartsAgainAndTheSameFolderSpelledOtherwiseDoesNot) {
  PointsSandbox box;
  const std::string t = box.tree_now();
  save_turn_point(std::nullopt, "s1", box.repo, t, 1'000);
  // The trailing slash does not count as another folder, and 8 s is too long a gap for a repeat,
  // so this adds a second point.
  save_turn_point(std::nullopt, "s1", box.repo.string() + "/", t, 9'000);
  EXPECT_EQ(box.book().points.size(), 2u);
  EXPECT_EQ(box.book().root, box.repo.string());

  auto other = box.mkdir("other");
  box.sh("git init -q && echo x > x && git add x && git commit -qm x", "other");
  const std::string t2 = *snapshot_tree(box.limit(), other);
  save_turn_point(std::nullopt, "s1", other, t2, 20'000);
  auto book = box.book();
  EXPECT_EQ(book.root, other.string());
  ASSERT_EQ(book.points.size(), 1u);
  // The points start again but the numbering goes on: 1 and 2 belonged to the first folder.
  EXPECT_EQ(book.points[0].n, 3u);
  // The first repository's refs are deleted with its points; the new point's ref lies in the other
  // repository.
  EXPECT_EQ(box.refs(), "");
}

TEST(RewindPoints, RepositoryWithoutCommitGivesAPointWithoutHead) {
  RewindSandbox box;
  box.put("a.txt", "a");
  save_turn_point_now(std::nullopt, "s1", (box.repo / ".").string());
  auto book = load_book("s1");
  ASSERT_EQ(book->points.size(), 1u);
  EXPECT_FALSE(book->points[0].head);
  // rev-list prints the commit and then its parents. 40 digits and a newline make 41, so the point
  // has no parent.
  EXPECT_EQ(box.git("git rev-list --parents -n1 refs/ondrel/turns/s1/1").size(), 41u);
  auto listed = list_points("s1");
  ASSERT_TRUE(listed);
  EXPECT_TRUE((*listed)[0]["head"].is_null());
  // A session that never had a point gives an empty list, not an error.
  EXPECT_EQ(list_points("never")->size(), 0u);
}

// A book that starts again numbers from 1, over a ref an earlier book left.
TEST(RewindPoints, ARefLeftBehindIsOverwritten) {
  PointsSandbox box;
  box.put("b.txt", "b");
  const std::string t = box.tree_now();
  // HEAD's tree lacks b.txt, so the tree check at the end can tell the new ref from the old one.
  box.git("git update-ref refs/ondrel/turns/s1/1 HEAD");
  save_turn_point(std::nullopt, "s1", box.repo, t, 1'000);
  auto book = box.book();
  ASSERT_EQ(book.points.size(), 1u);
  EXPECT_EQ(book.points[0].n, 1u);
  EXPECT_EQ(box.git("git rev-parse refs/ondrel/turns/s1/1^{tree}"), t + "\n");
}

TEST(RewindPoints, SavedStatesDropTheOldestThatIsNotPartial) {
  PointsSandbox box;
  const std::string head = box.git("git rev-parse HEAD").substr(0, 40);
  for (uint32_t k = 1; k <= 20; ++k) {
    box.git("git update-ref refs/ondrel/turns/s1/undo-" + std::to_string(k) + " HEAD");
    // The last argument marks the state as partial, here just for k = 1.
    ASSERT_TRUE(add_saved_state(box.limit(), "s1", k, "t", head, box.repo, k == 1));
  }
  box.git("git update-ref refs/ondrel/turns/s1/undo-21 HEAD");
  // The 21st state goes over the limit of 20. State 1 is the oldest but partial, so state 2 is
  // dropped and the list begins 1, 3.
  ASSERT_TRUE(add_saved_state(box.limit(), "s1", 21, "t", head, box.repo, false));
  auto book = box.book();
  ASSERT_EQ(book.saved.size(), 20u);
  EXPECT_EQ(book.saved[0].k, 1u);
  EXPECT_EQ(book.saved[1].k, 3u);
  // The newline matters here as well: without it undo-20 and undo-21 would match.
  EXPECT_EQ(box.refs().find("undo-2\n"), std::string::npos);
  EXPECT_NE(box.refs().find("undo-1\n"), std::string::npos);
}

TEST(RewindPoints, ForgetKeepsOtherSessionsAndPartialStates) {
  PointsSandbox box;
  const std::string t = box.tree_now();
  save_turn_point(std::nullopt, "abc", box.repo, t, 1'000);
  // One id is the beginning of the other, so forgetting abc by a bare prefix would take abc-1
  // along.
  save_turn_point(std::nullopt, "abc-1", box.repo, t, 1'000);
  const std::string head = box.git("git rev-parse HEAD").substr(0, 40);
  box.git("git update-ref refs/ondrel/turns/abc/undo-1 HEAD && git update-ref refs/ondrel/turns/abc/undo-2 HEAD");
  ASSERT_TRUE(add_saved_state(box.limit(), "abc", 1, "t", head, box.repo, true));
  ASSERT_TRUE(add_saved_state(box.limit(), "abc", 2, "t", head, box.repo, false));
  ASSERT_TRUE(forget_turn_points("abc"));
  // The ref of the partial state stays although the book that listed it is deleted.
  EXPECT_EQ(box.refs(), "refs/ondrel/turns/abc-1/1\nrefs/ondrel/turns/abc/undo-1\n");
  EXPECT_FALSE(std::filesystem::exists(box.review_folder / "rewind/abc.json"));
  // Forgetting a session without a book counts as success; a malformed id is an error.
  EXPECT_TRUE(forget_turn_points("never"));
  EXPECT_EQ(forget_turn_points("a/b").error(), "bad session id");
  // A root that is gone deletes no ref and still forgets the book.
  Book gone{.id = "g", .root = (box.root / "gone").string()};
  ASSERT_TRUE(save_book(gone));
  EXPECT_TRUE(forget_turn_points("g"));
  EXPECT_FALSE(std::filesystem::exists(box.review_folder / "rewind/g.json"));
  // A book's name that cannot be removed says why, with the error number.
  std::filesystem::create_directories(box.review_folder / "rewind/h.json/inside");
  // The folder standing in the book's place is not empty, so removing it fails; 39 is ENOTEMPTY on
  // Linux.
  EXPECT_EQ(forget_turn_points("h"), std::unexpected(std::string("Directory not empty (os error 39)")));
}

}  // namespace
}  // namespace ondrel::rewind

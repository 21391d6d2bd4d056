/*
 * Runs the tree side of the review against real local repositories. A test commits a base, edits
 * the worktree and takes snapshot trees with snap; turn_files and changed_paths then compare two
 * trees, while blob_at and tree_entry_mode read single entries of one. The order of edits and
 * snapshots matters, since a tree holds the worktree as it was at the call.
 */
#include "features/review/trees.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "features/hostfs/service.hpp"
#include "review_fixture.hpp"

namespace ondrel::review {
namespace {

namespace fs = std::filesystem;
using testing::ReviewSandbox;

// A failed snapshot is recorded but does not stop the test; the caller goes on with an empty tree
// id.
std::string snap(const ReviewSandbox& box) {
  auto t = snapshot_worktree_tree(box.host_files, std::nullopt, box.root);
  EXPECT_TRUE(t) << t.error();
  return t.value_or("");
}

// The pointer leads into files, so it holds as long as that vector lives unchanged. No match gives
// null, which callers must check first.
const TurnFile* find(const std::vector<TurnFile>& files, const std::string& path) {
  for (const auto& f : files)
    if (f.path == path) return &f;
  return nullptr;
}

TEST(ReviewTrees, ChangedFilesCarryTheirKindCountsAndOwner) {
  HostFileService host_files;
  ReviewSandbox box;
  box.put("link-me.txt", "plain\n");
  box.put("counted.txt", "1\n2\n3\n");
  box.put("a.txt", "a\n");
  box.put("b.txt", "b\n");
  box.git("git add . && git commit -qm base");
  const std::string start = snap(box);

  // A plain file replaced by a link is one change of type (T), not a deletion and an addition.
  fs::remove(box.repo / "link-me.txt");
  fs::create_symlink("counted.txt", box.repo / "link-me.txt");
  box.put("counted.txt", "1\nTWO\n3\n4\n");
  // The length is passed because the text holds zero bytes; without it the string would end after
  // the first byte.
  box.put("blob.bin", std::string("\x01\x00\x02\x00", 4));
  const std::string odd = "tab\there space\nline.txt";
  box.put(odd, "x\ny\n");
  box.put("a.txt", "a2\n");
  box.put("b.txt", "b2\n");
  const std::string end = snap(box);

  auto files = turn_files(host_files, std::nullopt, box.root, start, end, {"b.txt"});
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 6u);
  // The agent's own file first; the rest keep git's order.
  EXPECT_EQ((*files)[0].path, "b.txt");
  EXPECT_TRUE((*files)[0].own);
  EXPECT_EQ((*files)[1].path, "a.txt");
  EXPECT_FALSE((*files)[1].own);

  const TurnFile* link = find(*files, "link-me.txt");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->status, "T");
  EXPECT_TRUE(link->special);
  const TurnFile* counted = find(*files, "counted.txt");
  ASSERT_NE(counted, nullptr);
  EXPECT_EQ(counted->add, 2u);
  EXPECT_EQ(counted->del, 1u);
  EXPECT_FALSE(counted->binary);
  const TurnFile* bin = find(*files, "blob.bin");
  ASSERT_NE(bin, nullptr);
  EXPECT_EQ(bin->status, "A");
  EXPECT_TRUE(bin->binary);
  EXPECT_EQ(bin->add, 0u);
  EXPECT_EQ(bin->del, 0u);
  const TurnFile* named = find(*files, odd);
  ASSERT_NE(named, nullptr) << "a name with a tab, a space and a newline stays whole";
  EXPECT_EQ(named->add, 2u);

  auto paths = changed_paths(host_files, std::nullopt, box.root, start, end);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->size(), 6u);
  EXPECT_NE(std::find(paths->begin(), paths->end(), odd), paths->end());

  // Equal trees are never put to git: not even an id git would refuse.
  auto same = turn_files(host_files, std::nullopt, box.root, "nonsense", "nonsense", {});
  ASSERT_TRUE(same) << same.error();
  EXPECT_TRUE(same->empty());
  auto none = changed_paths(host_files, std::nullopt, box.root, "nonsense", "nonsense");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  // With one real id the trees differ, so git is asked, and its refusal comes back as an error.
  EXPECT_FALSE(changed_paths(host_files, std::nullopt, box.root, "nonsense", end));
}

TEST(ReviewTrees, AFileThatGrewPastTheLimitIsNotTakenForDeleted) {
  HostFileService host_files;
  ReviewSandbox box;
  box.put("keep.txt", "k\n");
  box.git("git add . && git commit -qm base");
  box.put("grows.log", "small\n");
  const std::string start = snap(box);
  // Sparse, so the test writes no 20 MiB.
  fs::resize_file(box.repo / "grows.log", kSnapshotFileLimit + 1);
  // The grown file is past the limit, so this tree lacks it and a plain comparison with start
  // would call it deleted. turn_files leaves it out because it is still in the folder.
  const std::string big = snap(box);
  auto files = turn_files(host_files, std::nullopt, box.root, start, big, {});
  ASSERT_TRUE(files) << files.error();
  EXPECT_TRUE(files->empty());

  fs::remove(box.repo / "grows.log");
  // Same two trees as before: the file's absence from the folder is what turns the answer into a
  // deletion.
  auto gone = turn_files(host_files, std::nullopt, box.root, start, big, {});
  ASSERT_TRUE(gone) << gone.error();
  ASSERT_EQ(gone->size(), 1u);
  EXPECT_EQ((*gone)[0].path, "grows.log");
  EXPECT_EQ((*gone)[0].status, "D");
}

TEST(ReviewTrees, BlobsAreReadUpToTwoMebibytes) {
  HostFileService host_files;
  ReviewSandbox box;
  box.put("edge.txt", std::string(kBlobLimit, 'e'));
  box.put("over.txt", std::string(3'000'000, 'o'));
  box.git("git add . && git commit -qm base");
  const std::string tree = snap(box);

  // A blob of exactly kBlobLimit bytes is still read whole; above it the answer carries the size
  // and no bytes. The last argument false, further down, lifts that limit.
  auto edge = blob_at(host_files, std::nullopt, box.root, tree, "edge.txt");
  ASSERT_TRUE(edge) << edge.error();
  EXPECT_EQ(edge->kind, BlobRead::Kind::bytes);
  EXPECT_EQ(edge->bytes.size(), kBlobLimit);
  auto over = blob_at(host_files, std::nullopt, box.root, tree, "over.txt");
  ASSERT_TRUE(over) << over.error();
  EXPECT_EQ(over->kind, BlobRead::Kind::too_large);
  EXPECT_EQ(over->size, 3'000'000u);
  EXPECT_TRUE(over->bytes.empty());
  auto whole = blob_at(host_files, std::nullopt, box.root, tree, "over.txt", false);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->bytes.size(), 3'000'000u);

  // A path the tree lacks is an answer of its own, not an error.
  auto absent = blob_at(host_files, std::nullopt, box.root, tree, "nothing.txt");
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(absent->kind, BlobRead::Kind::absent);
  EXPECT_EQ(tree_entry_mode(host_files, std::nullopt, box.root, tree, "edge.txt"), "100644");
  EXPECT_EQ(tree_entry_mode(host_files, std::nullopt, box.root, tree, "nothing.txt"), std::nullopt);
  // A tree git cannot read gives the same empty answer as a missing path, so callers cannot tell
  // the two apart.
  EXPECT_EQ(tree_entry_mode(host_files, std::nullopt, box.root, "not-a-tree", "edge.txt"), std::nullopt);
}

}  // namespace
}  // namespace ondrel::review

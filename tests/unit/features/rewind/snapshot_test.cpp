#include "features/rewind/snapshot.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/fd.hpp"
#include "features/rewind/rewind_fixture.hpp"
#include "support/refused_places.hpp"

namespace ondrel::rewind {
namespace {

using testing::RewindSandbox;

bool no_temporary_index(const std::filesystem::path& review) {
  for (const auto& e : std::filesystem::directory_iterator(review))
    if (e.path().filename().string().starts_with("idx-")) return false;
  return true;
}

TEST(RewindSnapshot, RepositoryWithoutCommitGivesUntrackedTreeAndRootCommit) {
  RewindSandbox box;
  box.put("a.txt", "a");
  box.put(".gitignore", "*.log\n");
  box.put("x.log", "ignored");
  EXPECT_FALSE(head_commit(box.limit(), box.repo));
  auto tree = snapshot_tree(box.limit(), box.repo);
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(box.git("git ls-tree --name-only " + *tree), ".gitignore\na.txt\n");
  auto commit = commit_tree(box.limit(), box.repo, *tree, std::nullopt, "m");
  ASSERT_TRUE(commit) << commit.error();
  EXPECT_EQ(box.git("git rev-list --parents -n1 " + *commit), *commit + "\n");
  EXPECT_EQ(box.git("git log -1 --format='%an <%ae> %cn' " + *commit), "Ondrel <checkpoints@ondrel.invalid> Ondrel\n");
  EXPECT_FALSE(std::filesystem::exists(box.repo / ".git/index"));
  EXPECT_TRUE(no_temporary_index(box.review_folder));
}

TEST(RewindSnapshot, LeavesOutLargeUntrackedFilesOnlyAndNeverTouchesTheIndex) {
  RewindSandbox box;
  box.git("truncate -s 20971521 tracked.bin && git add tracked.bin && git commit -qm one");
  box.git("truncate -s 20971520 exact.bin && truncate -s 20971521 large.bin && ln -s large.bin link.bin");
  box.git("echo staged > staged.txt && git add staged.txt");
  const std::string index_before = box.read("repo/.git/index");
  auto tree = snapshot_tree(box.limit(), box.repo);
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(box.git("git ls-tree --format='%(objectmode) %(path)' " + *tree),
            "100644 exact.bin\n120000 link.bin\n100644 staged.txt\n100644 tracked.bin\n");
  EXPECT_EQ(box.read("repo/.git/index"), index_before);
  EXPECT_TRUE(no_temporary_index(box.review_folder));
}

// An index that cannot be copied aside says why the system refused.
TEST(RewindSnapshot, AnIndexThatCannotBeCopiedSaysWhy) {
  RewindSandbox box;
  box.put("a.txt", "a");
  box.git("git add a.txt && git commit -qm one");
  review::set_review_dir_for_tests(testing::folder_never_there());
  auto tree = snapshot_tree(box.limit(), box.repo);
  review::set_review_dir_for_tests(box.review_folder);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error(), "No such file or directory (os error 2)");
}

TEST(RewindSnapshot, StopReasonsComeBeforeAnyGit) {
  RewindSandbox box;
  OpLimit cancelled = box.limit();
  cancelled.cancel->store(true);
  OpLimit late = box.limit();
  late.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  OpLimit both = late;
  both.cancel = cancelled.cancel;
  // "git" is not found from here, so only a git that never started can pass.
  testing::EnvGuard env;
  env.set("PATH", "/nonexistent");
  EXPECT_EQ(rewind_git(cancelled, box.repo, {"status"}).error(), kCancelled);
  EXPECT_EQ(snapshot_tree(cancelled, box.repo).error(), kCancelled);
  EXPECT_EQ(commit_tree(cancelled, box.repo, std::string(40, 'a'), std::nullopt, "m").error(), kCancelled);
  EXPECT_FALSE(head_commit(cancelled, box.repo));
  EXPECT_EQ(rewind_git(late, box.repo, {"status"}).error(), kTooLong);
  EXPECT_EQ(rewind_git(both, box.repo, {"status"}).error(), kCancelled);
}

// What git started and left holding its output is read to the end, within
// the time left; past it the run is late, not a shorter answer.
TEST(RewindSnapshot, GitsOutputIsReadToItsEndWithinTheTimeLeft) {
  RewindSandbox box;
  const std::vector<std::string> args = {"-c", "alias.late=!(sleep 2; echo late) & echo early", "late"};
  struct Case {
    std::chrono::seconds left;
    std::expected<std::string, std::string> answer;
  };
  const Case cases[] = {
      {std::chrono::seconds(8), std::string("early\nlate\n")},
      {std::chrono::seconds(1), std::unexpected(std::string("timed out after 1 s"))},
  };
  for (const auto& c : cases) EXPECT_EQ(rewind_git(OpLimit::fresh(c.left), box.repo, args), c.answer) << c.left.count();
}

// Written on instead of kept, the run is bounded the same way: git that
// closes its output early but leaves something holding its error output is
// late at the time left, not waited for.
TEST(RewindSnapshot, StreamedOutputIsBoundedByTheTimeLeftToItsEnd) {
  RewindSandbox box;
  const std::vector<std::string> args = {"-c", "alias.hold=!(exec >&-; sleep 3) & echo early", "hold"};
  struct Case {
    std::chrono::seconds left;
    std::string error;  // none when it succeeds
  };
  const Case cases[] = {
      {std::chrono::seconds(10), ""},
      {std::chrono::seconds(1), "timed out after 1 s"},
  };
  for (const auto& c : cases) {
    const auto out = box.review_folder / ("out-" + std::to_string(c.left.count()));
    UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    auto r = rewind_git_to_fd(OpLimit::fresh(c.left), box.repo, args, fd.get());
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.left.count();
    if (c.error.empty()) {
      EXPECT_EQ(box.read("data/review/" + out.filename().string()), "early\n");
    }
  }
}

// Git that cannot be started is told in the system's words with the error
// number, kept or streamed.
TEST(RewindSnapshot, GitThatCannotStartGivesTheSystemsNumberedText) {
  RewindSandbox box;
  testing::EnvGuard env;
  env.set("PATH", "/nonexistent");
  const std::string missing = "No such file or directory (os error 2)";
  EXPECT_EQ(rewind_git(box.limit(), box.repo, {"status"}).error(), missing);
  EXPECT_EQ(rewind_git_to_fd(box.limit(), box.repo, {"cat-file", "blob", std::string(40, '1')}, -1).error(), missing);
}

TEST(RewindSnapshot, FolderOutsideARepositoryFailsWithGitsWords) {
  RewindSandbox box;
  auto outside = box.mkdir("plain");
  auto tree = snapshot_tree(box.limit(), outside);
  ASSERT_FALSE(tree);
  EXPECT_TRUE(tree.error().starts_with("git rev-parse: ")) << tree.error();
  EXPECT_TRUE(is_object_id(std::string(40, 'A')));
  EXPECT_TRUE(is_object_id(std::string(64, 'f')));
  EXPECT_FALSE(is_object_id(std::string(39, 'a')));
  EXPECT_FALSE(is_object_id(std::string(40, 'g')));
}

// A blob the repository lacks fails as git itself words it.
TEST(RewindSnapshot, AMissingBlobIsToldInGitsOwnWords) {
  RewindSandbox box;
  auto r = rewind_git_to_fd(box.limit(), box.repo, {"cat-file", "blob", std::string(40, '1')}, -1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("git cat-file: fatal: ")) << r.error();
}

}  // namespace
}  // namespace ondrel::rewind

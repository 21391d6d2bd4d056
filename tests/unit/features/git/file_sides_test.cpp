/*
 * Checks how the before and after sides of a changed file are read from HEAD, the index and the
 * working tree and turned into JSON. The first test hands contents straight to file_side_value;
 * the others build real repositories with a script and ask file_sides. A side is null when there
 * is no file to show, holds the text when it can be shown, and gives only a size when the content
 * is binary or too large.
 */
#include "features/git/file_sides.hpp"

#include <gtest/gtest.h>

#include "git_fixture.hpp"

namespace ondrel::git {
namespace {

using testing::GitSandbox;
using namespace std::string_literals;

TEST(FileSideValue, LimitsAndBinaryProbe) {
  EXPECT_EQ(file_side_value(std::nullopt), Json(nullptr));
  // The byte 0xff is not valid UTF-8 and comes out as the replacement character, while the two
  // bytes of é pass unchanged.
  EXPECT_EQ(file_side_value("caf\xc3\xa9 \xff"s).dump(), R"({"text":"café �"})");
  // The limit itself is still allowed: 2097152 bytes give text, one byte more gives only the size.
  std::string at_limit(kSideLimit, 'a');
  EXPECT_TRUE(file_side_value(at_limit).contains("text"));
  EXPECT_EQ(file_side_value(at_limit + "a").dump(), R"({"too_large":true,"size":2097153})");
  std::string nul_last_probed(9000, 'a');
  // The search for a NUL covers the first 8000 bytes. One at index 7999 makes the content binary;
  // one at index 8000 is not seen, and the content stays text.
  nul_last_probed[7999] = '\0';
  EXPECT_EQ(file_side_value(nul_last_probed).dump(), R"({"binary":true,"size":9000})");
  std::string nul_after(9000, 'a');
  nul_after[8000] = '\0';
  EXPECT_TRUE(file_side_value(nul_after).contains("text"));
}

class FileSides : public ::testing::Test {
 protected:
  // edit.txt ends up different in each place: v1 in HEAD, v2 in the index, v3 in the working tree.
  // big.txt is committed and one byte over the limit; exact.txt is untracked and exactly at it.
  void SetUp() override {
    s.sh(R"(
git init -q r && cd r
printf 'old body\n' > old.txt; printf 'tracked\n' > gone.txt; printf 'v1\n' > edit.txt
head -c 2097153 /dev/zero | tr '\0' 'a' > big.txt
git add . && git commit -qm base
git mv old.txt new.txt
printf 'v2\n' > edit.txt && git add edit.txt && printf 'v3\n' > edit.txt
rm gone.txt
printf 'fresh\n' > untracked.txt
printf 'secret\n' > ../outside.txt && ln -s ../outside.txt link.txt
mkdir real && printf 'in real\n' > real/f.txt && ln -s real via
head -c 2097152 /dev/zero | tr '\0' 'b' > exact.txt
)");
    top = s.path("r").string();
  }
  // A refusal is recorded as a test failure and a null Json takes its place, so the checks after
  // it still run.
  Json sides(const std::string& path, bool staged, std::optional<std::string> orig = std::nullopt) {
    auto r = file_sides(top, path, staged, orig);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  GitSandbox s;
  std::string top;
};

TEST_F(FileSides, EachSideComesFromItsPlace) {
  Json u = sides("untracked.txt", false);
  EXPECT_EQ(u["before"], nullptr);
  EXPECT_EQ(u["after"]["text"], "fresh\n");
  EXPECT_EQ(u["abs"], top + "/untracked.txt");

  // Staged sets HEAD against the index, unstaged the index against the working tree. So v2 is the
  // after side of one and the before side of the other.
  Json staged = sides("edit.txt", true);
  EXPECT_EQ(staged["before"]["text"], "v1\n");
  EXPECT_EQ(staged["after"]["text"], "v2\n");
  Json unstaged = sides("edit.txt", false);
  EXPECT_EQ(unstaged["before"]["text"], "v2\n");
  EXPECT_EQ(unstaged["after"]["text"], "v3\n");

  // HEAD knows the content only under the old name, so the before side depends on orig being
  // passed.
  Json rename = sides("new.txt", true, "old.txt");
  EXPECT_EQ(rename["before"]["text"], "old body\n");
  EXPECT_EQ(rename["after"]["text"], "old body\n");
  EXPECT_EQ(sides("new.txt", true)["before"], nullptr);  // no HEAD version under the new name

  // The file was removed with plain rm, so the index still has it and supplies the before side.
  Json deleted = sides("gone.txt", false);
  EXPECT_EQ(deleted["before"]["text"], "tracked\n");
  EXPECT_EQ(deleted["after"], nullptr);
}

TEST_F(FileSides, LinksAndFolderPathsAreNoSideAndLargeSidesOnlySized) {
  // The targets of both links exist, so null here means that a link is not followed, neither as
  // the file itself nor as a folder on the way to it.
  EXPECT_EQ(sides("link.txt", false)["after"], nullptr);
  EXPECT_EQ(sides("via/f.txt", false)["after"], nullptr);
  // "edit.txt/" names a folder: a file under that name is no side.
  EXPECT_EQ(sides("edit.txt/", false)["after"], nullptr);
  // The first side is read from HEAD and the second from the working tree; the limit holds for
  // both.
  EXPECT_EQ(sides("big.txt", true)["before"].dump(), R"({"too_large":true,"size":2097153})");
  EXPECT_EQ(sides("big.txt", false)["after"].dump(), R"({"too_large":true,"size":2097153})");
  EXPECT_TRUE(sides("exact.txt", false)["after"].contains("text"));
}

// A folder in HEAD has a tree, and git sizes a tree as well as a blob: a
// tree over the side limit must still give no side, not "too large".
TEST(FileSidesOfAFolder, AreNoSideWhateverTheTreesSize) {
  // mktree writes the trees straight into the object store, so no 32000 files are needed. With
  // SHA-1 ids an entry takes 74 bytes (mode 6, blank 1, name 46, NUL 1, id 20), which makes
  // 2368000 bytes, above the limit of 2097152.
  GitSandbox s;
  s.sh(R"sh(
git init -q r && cd r
blob=$(printf 'x\n' | git hash-object -w --stdin)
big=$(awk -v b="$blob" 'BEGIN { for (i = 0; i < 32000; i++) printf "100644 blob %s\tentry-%040d\n", b, i }' | git mktree)
small=$(printf '100644 blob %s\tf\n' "$blob" | git mktree)
top=$(printf '040000 tree %s\thuge\n040000 tree %s\tsmall\n' "$big" "$small" | git mktree)
git update-ref HEAD "$(git commit-tree "$top" -m one)"
)sh");
  // Guards the premise: with a tree under the limit, huge would prove no more than small does.
  ASSERT_GT(std::stoull(s.sh("git cat-file -s HEAD:huge", "r")), 2097152u);
  const std::string top = s.path("r").string();
  for (const std::string folder : {"huge", "small"})
    for (bool staged : {true, false}) {
      auto r = file_sides(top, folder, staged, std::nullopt);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ((*r)["before"], nullptr) << folder << staged;
      EXPECT_EQ((*r)["after"], nullptr) << folder << staged;
    }
}

TEST_F(FileSides, RefusesBadFoldersAndPaths) {
  const std::string not_repo = "This folder is not a git repository.";
  // An empty folder name is refused and not taken as the current directory.
  EXPECT_EQ(file_sides("", "a", false, std::nullopt), std::unexpected(not_repo));
  EXPECT_EQ(file_sides(s.root.string(), "a", false, std::nullopt), std::unexpected(not_repo));
  const std::string not_file = "Not a file of this repository.";
  for (const std::string& bad : std::vector<std::string>{"..", "/etc/passwd", "a\x01", std::string(4096, 'a')})
    EXPECT_EQ(file_sides(top, bad, true, std::nullopt), std::unexpected(not_file)) << bad;
  // The old name must pass the same check as the path, even when the path itself is fine.
  EXPECT_EQ(file_sides(top, "edit.txt", false, "../x"), std::unexpected(not_file));
}

TEST(FileSidesUnborn, StagedFileHasNoBefore) {
  GitSandbox s;
  s.sh("git init -q u && printf 'x' > u/a && git -C u add a");
  // Before the first commit HEAD names nothing. That counts as a missing before side, not as a
  // failure.
  auto r = file_sides(s.path("u").string(), "a", true, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["before"], nullptr);
  EXPECT_EQ((*r)["after"]["text"], "x");
}

}  // namespace
}  // namespace ondrel::git

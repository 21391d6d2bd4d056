#include "features/forges/diffs.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace ondrel::forges {
namespace {

TEST(RequestDiffs, UnifiedDiffStatusesAndLimits) {
  std::string diff =
      "preamble\n"
      "diff --git a/old.txt b/new.txt\r\n"
      "similarity index 100%\n"
      "rename from old.txt\n"
      "rename to new.txt\n"
      "diff --git a/img.png b/img.png\n"
      "index 1..2\n"
      "Binary files a/img.png and b/img.png differ\n"
      "diff --git a/empty b/empty\n"
      "new file mode 100644\n"
      "diff --git a/src/a.c b/src/a.c\n"
      "--- a/src/a.c\n"
      "+++ b/src/a.c\n"
      "@@ -1,2 +1,2 @@\r\n"
      "-old\n"
      "+new\n"
      " same";
  auto files = parse_unified_diff(diff);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].status, "renamed");
  EXPECT_EQ(files[0].old_path, "old.txt");
  EXPECT_EQ(files[0].path, "new.txt");
  EXPECT_FALSE(files[0].not_shown);
  EXPECT_TRUE(files[1].not_shown);
  EXPECT_EQ(files[1].status, "modified");
  EXPECT_EQ(files[1].old_path, "");
  EXPECT_EQ(files[2].status, "added");
  EXPECT_TRUE(files[2].not_shown);
  EXPECT_EQ(files[3].added, 1u);
  EXPECT_EQ(files[3].deleted, 1u);
  EXPECT_EQ(files[3].diff, "@@ -1,2 +1,2 @@\n-old\n+new\n same\n");

  std::string many;
  for (int i = 0; i < 301; ++i)
    many += "diff --git a/f" + std::to_string(i) + " b/f" + std::to_string(i) + "\n@@\n+x\n";
  auto capped = parse_unified_diff(many);
  ASSERT_EQ(capped.size(), 300u);
  EXPECT_EQ(capped.back().path, "f299");
  EXPECT_TRUE(std::ranges::all_of(capped, [](const FileDiff& f) { return f.old_path.empty(); }));

  std::string long_file = "diff --git a/f b/f\n@@ -1 +1 @@\n";
  for (int i = 0; i < 3000; ++i) long_file += "+l\n";
  auto big = parse_unified_diff(long_file);
  EXPECT_TRUE(big[0].truncated);
  EXPECT_EQ(big[0].added, 3000u);
  EXPECT_EQ(std::count(big[0].diff.begin(), big[0].diff.end(), '\n'), 3000);
}

TEST(RequestDiffs, GitLabPages) {
  Json page = Json::parse(R"([
    {"new_path": "", "old_path": "gone.txt", "deleted_file": true, "diff": "@@ -1 +0,0 @@\n-x\n"},
    {"new_path": "", "old_path": ""},
    {"new_path": "big.bin", "old_path": "big.bin", "too_large": true, "diff": ""},
    {"new_path": "empty", "old_path": "empty", "new_file": true, "diff": ""},
    {"new_path": "b", "old_path": "a", "renamed_file": true, "diff": "", "generated_file": true}
  ])");
  auto files = gitlab_diffs_to_files({Json::object(), page});
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].path, "gone.txt");
  EXPECT_EQ(files[0].status, "deleted");
  EXPECT_EQ(files[0].deleted, 1u);
  EXPECT_EQ(files[0].old_path, "");
  EXPECT_TRUE(files[1].not_shown);
  EXPECT_FALSE(files[2].not_shown);
  EXPECT_EQ(files[3].old_path, "a");
  EXPECT_TRUE(files[3].generated);
  EXPECT_EQ(to_json(files[3]), Json::parse(R"({"path":"b","old_path":"a","status":"renamed","added":0,
                                               "deleted":0,"diff":"","generated":true})"));
}

TEST(RequestDiffs, GitLabCountsEveryHunkLineButKeepsOnlyTheLimit) {
  std::string diff = "@@ -1 +1,3001 @@\r\n";
  for (int i = 0; i < 3001; ++i) diff += "+line\r\n";
  auto files = gitlab_diffs_to_files({Json::array({Json{{"new_path", "f"}, {"diff", diff}}})});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].added, 3001u);
  EXPECT_TRUE(files[0].truncated);
  EXPECT_EQ(std::count(files[0].diff.begin(), files[0].diff.end(), '\n'), 3000);
  EXPECT_EQ(files[0].diff.find('\r'), std::string::npos);
  // A text before the first hunk marker line is kept from its "@@" on, but
  // only lines after a marker line count.
  files = gitlab_diffs_to_files({Json::array({Json{{"new_path", "g"}, {"diff", "x @@ y\n+a\n@@ -1 +1 @@\n+b\n"}}})});
  EXPECT_EQ(files[0].added, 1u);
  EXPECT_EQ(files[0].diff, "@@ y\n+a\n@@ -1 +1 @@\n+b\n");
}

}  // namespace
}  // namespace ondrel::forges

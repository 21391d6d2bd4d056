/*
 * Checks the helpers under the review's state: turning a path into one inside the worktree,
 * reading a session's index and matching it to a place, and picking out files above the size
 * limit. The tests share no state; the first two work on literals alone, the last on files in a
 * sandbox of its own.
 */
#include "features/review/state.hpp"

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace ondrel::review {
namespace {

TEST(ReviewState, ResolveInWorktreeTakesOnlyOrdinaryNames) {
  struct Case {
    const char* path;
    bool ok;
    const char* names;
  } cases[] = {{"a/b.txt", true, "a/b.txt"}, {"", false, ""},       {"/abs", false, ""},    {"a/../b", false, ""},
               {"./a", false, ""},           {"a//b", true, "a/b"}, {"a/./b", true, "a/b"}, {"a/", true, "a"},
               {".hidden", true, ".hidden"}, {"..", false, ""},     {".", false, ""}};
  // A "." or doubled slash in the middle is dropped ("a/./b" gives "a/b"), while a leading "./" is
  // refused.
  for (const auto& c : cases) {
    auto r = resolve_in_worktree("/w", c.path);
    EXPECT_EQ(r.has_value(), c.ok) << c.path;
    if (r) EXPECT_EQ(*r, std::filesystem::path("/w") / c.names);
    else EXPECT_EQ(r.error(), "not a path inside the worktree");
  }
}

TEST(ReviewState, IndexReaderNeedsItsFieldsAndMatchesThePlaceExactly) {
  auto index = read_index(R"({"id":"s","root":"/p/a","turns":[{"end":null,"started":5}],"more":1})");
  ASSERT_TRUE(index);
  EXPECT_TRUE(index_is_for_place(*index, std::nullopt, "/p/a"));
  EXPECT_FALSE(index_is_for_place(*index, std::nullopt, "/p/a/"));
  EXPECT_FALSE(index_is_for_place(*index, std::string("h"), "/p/a"));
  auto on_host = read_index(R"({"id":"s","root":"/p","host":"h","turns":[]})");
  ASSERT_TRUE(on_host);
  EXPECT_TRUE(index_is_for_place(*on_host, std::string("h"), "/p"));
  // In turn: no id, no turns, a negative start, a root that is not a string, a list instead of an
  // object, and no JSON.
  for (const char* bad : {R"({"root":"/p","turns":[]})", R"({"id":"s","root":"/p"})",
                          R"({"id":"s","root":"/p","turns":[{"end":null,"started":-1}]})",
                          R"({"id":"s","root":1,"turns":[]})", "[]", "nope"})
    EXPECT_FALSE(read_index(bad)) << bad;
}

TEST(ReviewState, LargeFilesAreFoundWithoutFollowingLinks) {
  testing::Sandbox box;
  auto big = box.write("big", "");
  // One byte above the limit is large, the limit itself is not.
  std::filesystem::resize_file(big, kLargeUntrackedBytes + 1);
  auto exact = box.write("exact", "");
  std::filesystem::resize_file(exact, kLargeUntrackedBytes);
  std::filesystem::create_symlink("big", box.path("link"));
  // Following link would report it too, since it leads to big; the missing path is passed over
  // without an error.
  EXPECT_EQ(stat_paths_in(box.root, {"big", "exact", "link", "missing"}), std::vector<std::string>{"big"});
}

}  // namespace
}  // namespace ondrel::review

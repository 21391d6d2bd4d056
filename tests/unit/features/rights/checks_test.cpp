/*
 * Pins the text rules of the rights feature: which branch names, commit ids and session ids pass,
 * how folder paths become keys, and how paths are normalised and joined. The tests only pass
 * strings and compare answers; they create no folder or repository. Keys are checked by prefix,
 * length or comparison with each other, so their last 16 characters are never spelled out.
 */
#include "features/rights/checks.hpp"

#include <gtest/gtest.h>

namespace ondrel::testing {
namespace {

using namespace ondrel::rights;
using Opt = std::optional<std::string>;

TEST(RightsChecks, BaseBranchCommitAndBranchNames) {
  EXPECT_EQ(is_usable_base_branch("  origin/main \n"), Opt("origin/main"));
  for (const std::string& bad :
       std::vector<std::string>{"", "-x", "a..b", "a b", "HEAD", "FETCH_HEAD", std::string(201, 'a'), "a\x01"})
    EXPECT_EQ(is_usable_base_branch(bad), std::nullopt) << bad;
  // 200 characters is the longest accepted name; the 201 in the list above is the first refused.
  EXPECT_EQ(is_usable_base_branch(std::string(200, 'a')), Opt(std::string(200, 'a')));

  const std::string upper(40, 'A');
  // Blanks around the id are trimmed and the digits lowered, so one commit has one spelling.
  EXPECT_EQ(normalize_commit_id(" " + upper + "\n"), Opt(std::string(40, 'a')));
  EXPECT_EQ(normalize_commit_id(std::string(39, 'a')), std::nullopt);
  EXPECT_EQ(normalize_commit_id(std::string(41, 'a')), std::nullopt);
  EXPECT_EQ(normalize_commit_id(std::string(39, 'a') + "g"), std::nullopt);

  for (const char* good : {"feat/work-ab12", "a", "x.y_z/w-1"}) EXPECT_TRUE(is_safe_branch_name(good)) << good;
  for (const std::string& bad : std::vector<std::string>{"", "-a", "/a", ".a", "a/", "a.", "a.lock", "a..b", "a//b",
                                                         "a/.b", "a b", "ä", std::string(101, 'a')})
    EXPECT_FALSE(is_safe_branch_name(bad)) << bad;

  for (const std::string& good : std::vector<std::string>{"0123-abcd-EF", std::string(64, 'a')})
    EXPECT_TRUE(is_session_id(good)) << good;
  for (const std::string& bad : std::vector<std::string>{"", "g", "a_b", std::string(65, 'a')})
    EXPECT_EQ(invalid_session_id_error(bad), Opt("invalid session id")) << bad;
}

TEST(RightsChecks, ProjectAndWorktreeKeys) {
  auto key = project_key("/home/p/src/app");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), std::string("app-").size() + 16);
  EXPECT_TRUE(key->starts_with("app-"));
  EXPECT_EQ(project_key("/home/p/src/app/"), key);
  EXPECT_TRUE(project_key("/home/p/src/app/.git")->starts_with("app-"));
  // A trailing "/.git" goes first, then a ".git" suffix, so "/srv/tool.git/.git" also ends as
  // "tool".
  EXPECT_TRUE(project_key("/srv/repos/tool.git")->starts_with("tool-"));
  EXPECT_TRUE(project_key("/srv/tool.git/.git")->starts_with("tool-"));
  EXPECT_TRUE(project_key("/.git")->starts_with("project-"));
  EXPECT_TRUE(project_key("/x/--.hidden")->starts_with("hidden-"));
  EXPECT_TRUE(project_key("/x/\xc3\xa4\xc3\xb6")->starts_with("project-"));
  // The name part is cut to 40 characters, which puts the last dash at index 40.
  EXPECT_EQ(project_key("/x/" + std::string(60, 'n'))->rfind('-'), 40u);
  EXPECT_EQ(project_key("C:\\Users\\P\\App"), project_key("c:/users/p/app"));
  // Both start with "app-", so the difference must come from the 16 characters after it.
  EXPECT_NE(project_key("/a/app"), project_key("/b/app"));
  for (const char* none : {"src/app", "/a/../b", "/a/b\nc", ""}) EXPECT_EQ(project_key(none), std::nullopt) << none;

  // The prefix comes from the repository, while the worktree's path tells the two keys apart.
  auto w1 = worktree_folder_key("/r/app/.git", "/w/one");
  auto w2 = worktree_folder_key("/r/app/.git", "/w/two/");
  ASSERT_TRUE(w1 && w2);
  EXPECT_TRUE(w1->starts_with("app-"));
  EXPECT_NE(w1, w2);
  EXPECT_EQ(worktree_folder_key("/r/app/.git", "/w/two"), w2);
  EXPECT_EQ(worktree_folder_key("/r/app/.git", "a/b"), std::nullopt);
  EXPECT_EQ(worktree_folder_key("/r/app/.git", "/a/../b"), std::nullopt);
}

TEST(RightsChecks, SlashFormAndJoin) {
  EXPECT_EQ(slash_form("\\\\?\\C:\\x"), "C:/x");
  EXPECT_EQ(slash_form("\\\\?\\UNC\\srv\\share"), "//srv/share");
  EXPECT_EQ(slash_form("/a/b"), "/a/b");
  // The invalid byte becomes U+FFFD and the backslash after it is still turned.
  EXPECT_EQ(slash_form("/a/\xFF\\b"), "/a/\uFFFD/b");
  EXPECT_EQ(join_folder_text("/w/", "/docs"), "/w/docs");
  EXPECT_EQ(join_folder_text("/", "specs"), "/specs");
  for (auto [folder, root] : {std::pair{"/w/app/", "/w/app"}, {"/w/app", "/w/app"}, {"/", "/"}, {"//", "/"}})
    EXPECT_EQ(session_root_text(folder), root) << folder;
}

}  // namespace
}  // namespace ondrel::testing

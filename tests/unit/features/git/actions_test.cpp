#include "features/git/actions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "base/process.hpp"
#include "features/git/runners.hpp"
#include "git_fixture.hpp"
#include "support/companion_test_support.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel::git {
namespace {

using testing::GitSandbox;

// A clone of a bare origin with one pushed commit on main.
class GitActions : public ::testing::Test {
 protected:
  void SetUp() override {
    s.sh(R"(
git init -q --bare origin.git
git clone -q origin.git r 2>/dev/null && cd r
printf 'one\n' > a.txt && printf 'two\n' > b.txt && git add . && git commit -qm first
git push -q -u origin main 2>/dev/null
)");
    r = s.path("r").string();
  }
  std::string git(const std::string& args) { return std::string(text_trim(s.sh("git " + args, "r"))); }
  static std::string_view text_trim(std::string_view v) {
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    return v;
  }
  GitSandbox s;
  std::string r;
};

TEST_F(GitActions, QuotedNameIsStagedAndCommittedWithAManyLineMessage) {
  s.write("r/it's here.txt", "q\n");
  ASSERT_EQ(stage_paths(r + "/", {"it's here.txt"}), "");
  EXPECT_EQ(git("diff --cached --name-only"), "it's here.txt");
  auto done = commit_staged(r, "  Subject with 'quotes'\r\n\r\nBody line\x07 two\n  ", false);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(git("log -1 --format=%B"), "Subject with 'quotes'\n\nBody line two");
  EXPECT_EQ(commit_staged(r, " \n\t\x01 ", false),
            std::unexpected(Failure(ErrorCode::invalid_argument, "Write a commit message.")));
  EXPECT_EQ(commit_staged(r, std::string(20001, 'm'), false),
            std::unexpected(Failure("The commit message is too long.")));
  EXPECT_EQ(commit_staged(s.root.string(), "x", false),
            std::unexpected(Failure("This folder is not a git repository.")));

  s.write("r/a.txt", "changed\n");
  ASSERT_TRUE(stage_paths(r, {"a.txt"}));
  ASSERT_TRUE(commit_staged(r, std::string(20000, 'm'), true));
  EXPECT_EQ(git("rev-list --count HEAD"), "2");  // amended, not added
  EXPECT_EQ(git("log -1 --format=%s").size(), 20000u);
}

TEST_F(GitActions, CommitWithoutAnIdentityFailsWithGitsWordsAndWritesNothing) {
  // A machine where git knows nobody: no name or address anywhere, and no
  // guessing from the host's name.
  const std::string global = "[init]\n\tdefaultBranch = main\n[user]\n\tuseConfigOnly = true\n";
  s.write("gitconfig", global);
  for (const char* v : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL"})
    s.set_env(v, std::nullopt);
  s.write("r/a.txt", "changed\n");
  ASSERT_TRUE(stage_paths(r, {"a.txt"}));
  auto plain = commit_staged(r, "Second", false);
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().sentence.find("Please tell me who you are"), std::string::npos) << plain.error();
  EXPECT_EQ(git("rev-list --count HEAD"), "1");
  EXPECT_EQ(s.sh("git config --local --get-regexp '^user\\.' || true", "r"), "");
  std::ifstream kept(s.path("gitconfig"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), global);
}

TEST_F(GitActions, StageRefusesBadPathsAndUnstageKeepsFiles) {
  EXPECT_EQ(stage_paths(r, {}), std::unexpected(Failure("No files given.")));
  EXPECT_EQ(stage_paths(r, {"a.txt", "../outside"}),
            std::unexpected(Failure("Not a file of this repository: ../outside")));
  EXPECT_EQ(git("diff --cached --name-only"), "");

  s.write("r/a.txt", "staged\n");
  ASSERT_TRUE(stage_paths(r, {"a.txt"}));
  ASSERT_TRUE(unstage_paths(r, {"a.txt"}));
  EXPECT_EQ(git("diff --cached --name-only"), "");
  EXPECT_EQ(s.read("r/a.txt"), "staged\n");

  s.sh("git init -q fresh && printf x > fresh/n.txt && git -C fresh add n.txt");
  ASSERT_TRUE(unstage_paths(s.path("fresh").string(), {"n.txt"}));
  EXPECT_EQ(s.sh("git status --porcelain", "fresh"), "?? n.txt\n");
}

TEST_F(GitActions, TwoThousandPathsStageInBatches) {
  std::vector<std::string> paths;
  s.mkdir("r/many");
  for (int i = 1; i <= 2000; ++i) {
    char name[128];
    std::snprintf(name, sizeof name, "many/p%04d-%s", i,
                  "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
    paths.push_back(name);
    std::ofstream(s.path("r/" + paths.back()));
  }
  EXPECT_GT(batched_lines("git add -A -- ", paths, 96 * 1024).size(), 1u);
  auto done = stage_paths(r, paths);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(git("diff --cached --name-only | wc -l"), "2000");
}

TEST(GitBatches, LinesStayUnderTheLimitOnceQuotedAgain) {
  std::vector<std::string> paths(300, std::string(1000, '\''));
  auto lines = batched_lines("git add -A -- ", paths, 96 * 1024);
  std::string joined;
  for (const auto& l : lines) {
    EXPECT_LE(process::shell_quote(l).size(), 96u * 1024);
    joined += l.substr(std::string("git add -A -- ").size()) + " ";
  }
  EXPECT_EQ(joined, shell_quote_join(paths) + " ");
}

TEST_F(GitActions, DiscardNeedsTheWordAndNamesWhatStayed) {
  s.write("r/a.txt", "dirty\n");
  s.write("r/new.txt", "new\n");
  for (std::string word : {"Discard", ""})
    EXPECT_EQ(discard_paths("/no/such/folder", {"a.txt"}, {}, word),
              std::unexpected(Failure("Discarding changes needs your confirmation.")));
  EXPECT_EQ(discard_paths(r, {}, {}, "discard"), std::unexpected(Failure("No files given.")));
  EXPECT_EQ(discard_paths(r, {"a.txt"}, {"new.txt", "build/"}, "discard"),
            std::unexpected(Failure("build/ is a folder or repository of its own; it is not deleted from here.")));
  EXPECT_EQ(s.read("r/a.txt"), "dirty\n");

  EXPECT_EQ(discard_paths(r, {"a.txt"}, {"new.txt"}, "discard"), "2 discarded");
  EXPECT_EQ(s.read("r/a.txt"), "one\n");
  EXPECT_FALSE(std::filesystem::exists(s.path("r/new.txt")));

  // A tracked file that cannot be restored: the new file of the same call stays.
  s.write("r/keep.txt", "keep\n");
  auto failed = discard_paths(r, {"not-tracked.txt"}, {"keep.txt"}, "discard");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().sentence.find("not-tracked.txt"), std::string::npos) << failed.error();
  EXPECT_TRUE(std::filesystem::exists(s.path("r/keep.txt")));
}

// Past one batch of the re-check, the paths named are still the first in
// the order one run lists them, not the first of whichever batch ran first.
TEST_F(GitActions, NotDiscardedNamesTheFirstPathsOverAllBatches) {
  std::vector<std::string> paths;
  s.mkdir("r/many");
  for (int i = 1; i <= 1100; ++i) {
    char name[128];
    std::snprintf(name, sizeof name, "many/q%04d-%s", i,
                  "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
    paths.push_back(name);
    std::ofstream(s.path("r/" + paths.back())) << "one\n";
  }
  s.sh("git add many && git commit -qm many", "r");
  for (const auto& p : paths) std::ofstream(s.path("r/" + p)) << "two\n";
  std::ranges::reverse(paths);
  // "git clean" leaves tracked files alone, so every one still shows its change.
  auto left = discard_paths(r, {}, paths, "discard");
  ASSERT_FALSE(left);
  const std::string x(90, 'x');
  std::string want = "Not discarded: ";
  for (int i = 1; i <= 5; ++i) want += (i > 1 ? ", many/q000" : "many/q000") + std::to_string(i) + "-" + x;
  EXPECT_EQ(left.error().sentence, want);
}

TEST_F(GitActions, PushChecksBranchAndUpstreamFirst) {
  ASSERT_TRUE(s.sh("git commit -q --allow-empty -m two && echo ok", "r") == "ok\n");
  ASSERT_TRUE(push_branch(r, false, std::nullopt));
  EXPECT_EQ(git("rev-parse HEAD"), s.sh("git --git-dir=origin.git rev-parse main").substr(0, 40));

  s.sh("git checkout -q -b feature && git branch -q --set-upstream-to=origin/main", "r");
  EXPECT_EQ(push_branch(r, false, std::nullopt),
            std::unexpected(Failure(ErrorCode::upstream_differs, "UPSTREAM_DIFFERS:origin/main")));
  auto published = push_branch(r, true, std::nullopt);
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(git("config --get branch.feature.merge"), "refs/heads/feature");
  EXPECT_EQ(push_branch(r, false, "ignored"), "Everything up-to-date");
  EXPECT_EQ(push_branch(r, true, ""), std::unexpected(Failure("This branch cannot be pushed from here.")));

  s.sh("git checkout -q -b local && git config branch.local.remote . && git config branch.local.merge refs/heads/local",
       "r");
  EXPECT_EQ(push_branch(r, false, std::nullopt), std::unexpected(Failure("This branch cannot be pushed from here.")));
  s.sh("git config branch.local.merge refs/heads/main", "r");
  EXPECT_EQ(push_branch(r, false, std::nullopt),
            std::unexpected(Failure(ErrorCode::upstream_differs, "UPSTREAM_DIFFERS:./main")));
  s.sh("git checkout -q -b lonely", "r");
  EXPECT_EQ(push_branch(r, false, std::nullopt), std::unexpected(Failure("This branch is not published yet.")));

  s.sh("git checkout -q --detach", "r");
  EXPECT_EQ(push_branch(r, true, "origin"), std::unexpected(Failure("Check out a branch to push it.")));
}

TEST_F(GitActions, PullFastForwardOnlyAndFetchPrunes) {
  s.sh(
      "git clone -q origin.git other 2>/dev/null && cd other && git commit -q --allow-empty -m theirs && "
      "git push -q origin main:main main:gone 2>/dev/null");
  ASSERT_TRUE(fetch_prune(r));
  EXPECT_EQ(git("for-each-ref --format='%(refname)' refs/remotes/origin/gone"), "refs/remotes/origin/gone");
  ASSERT_TRUE(pull_fast_forward(r));
  EXPECT_EQ(git("log -1 --format=%s"), "theirs");

  s.sh("git push -q origin :gone 2>/dev/null && git commit -q --allow-empty -m more && git push -q 2>/dev/null",
       "other");
  ASSERT_TRUE(fetch_prune(r));
  EXPECT_EQ(git("for-each-ref --format='%(refname)' refs/remotes/origin/gone"), "");
  s.sh("git commit -q --allow-empty -m mine", "r");
  const std::string before = git("rev-parse HEAD");
  auto diverged = pull_fast_forward(r);
  ASSERT_FALSE(diverged);
  EXPECT_NE(diverged.error().sentence.find("fast-forward"), std::string::npos) << diverged.error();
  EXPECT_EQ(git("rev-parse HEAD"), before);
}

TEST_F(GitActions, ActionsRunThroughTheCompanionTool) {
  testing::StandinWorld w;
  s.write("r/a.txt", "through the tool\n");
  ASSERT_EQ(stage_paths(r, {"a.txt"}), "");
  auto raws = w.runs({"raw"});
  ASSERT_EQ(raws.size(), 1u);
  EXPECT_EQ(raws[0]["argv"][1], "git add -A -- 'a.txt'");
  EXPECT_EQ(git("diff --cached --name-only"), "a.txt");
}

TEST_F(GitActions, SshOriginWithoutAUsableKeyFailsInSeconds) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  s.set_env("GIT_SSH_COMMAND", "ssh -F " + rig->config_file().string());
  reset_login_env_cache();
  s.sh(std::string("git remote set-url origin ") + testing::SshRig::kNoKey + ":" + rig->home() + "/" + rig->scratch() +
           "/none.git",
       "r");
  s.sh("git commit -q --allow-empty -m two", "r");
  const auto start = std::chrono::steady_clock::now();
  auto pushed = push_branch(r, false, std::nullopt);
  ASSERT_FALSE(pushed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_NE(pushed.error().sentence.find("Could not read from remote repository"), std::string::npos) << pushed.error();
}

}  // namespace
}  // namespace ondrel::git

#include "features/tokens/task_merges.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "support/sandbox.hpp"

namespace ondrel {
namespace {

TEST(TaskMerges, TaskNumbersInNames) {
  struct Case {
    const char* name;
    std::optional<uint64_t> task;
  } cases[] = {{"#42 fix login", 42},
               {"#42", 42},
               {"#42: login", 42},
               {"#42-login", 42},
               {"#05 x", 5},
               {"#42abc", {}},
               {"#42\xc3\xa9", {}},
               {"# 42", {}},
               {"fix #42", {}},
               {"#", {}},
               {" #42", {}},
               {"#99999999999999999999", {}},
               {"#7\xe2\x80\x94x", 7},
               // By Unicode's properties: a superscript two and a Roman numeral
               // are numeric, a circled letter, a combining iota and a vowel
               // sign are alphabetic; a no-break space and the euro sign are
               // neither.
               {"#4\xc2\xb2", {}},
               {"#42\xe2\x92\xb6", {}},
               {"#42\xcd\x85", {}},
               {"#42\xe0\xa4\xbe", {}},
               {"#4\xe2\x85\xa0", {}},
               {"#4\xc2\xa0x", 4},
               {"#4\xe2\x82\xac", 4}};
  for (const auto& c : cases) EXPECT_EQ(task_number_in_name(c.name), c.task) << c.name;
}

TEST(TaskMerges, LedgerTasksNewestFirstOncePerTask) {
  auto rec = [](const char* name, uint64_t at, const char* cwd) {
    Closed c;
    c.key = name + std::to_string(at);
    c.name = name;
    c.closed_at = at;
    c.cwd = cwd;
    return c;
  };
  std::vector<Closed> ledger{rec("#42 a", 1, "/p1"), rec("#7 b", 2, "/p2"), rec("#42 c", 3, "/p3"),
                             rec("plain", 4, "/x")};
  EXPECT_EQ(ledger_task_list(ledger), (std::vector<std::pair<uint64_t, std::string>>{{42, "/p3"}, {7, "/p2"}}));
}

TEST(TaskMerges, MessagesNameTasksAndRequests) {
  const std::string log = std::string("abc1234\x1f") + "Merge branch (#421)\n\x1e\n" + "def5678\x1f" +
                          "Land x#42 and !57\x1e\n" + "zz\x1fMerge #42\x1e";
  EXPECT_EQ(merge_in_log(log, 42, std::nullopt), "def5678");
  EXPECT_EQ(merge_in_log(log, 421, std::nullopt), "abc1234");
  EXPECT_EQ(merge_in_log(log, 9, std::string(" !57 ")), "def5678");
  EXPECT_EQ(merge_in_log(log, 9, std::string("!5")), std::nullopt);
  EXPECT_EQ(merge_in_log(log, 9, std::string("57")), std::nullopt);
}

void git(const std::filesystem::path& repo, const std::string& args) {
  std::string cmd = "git -C '" + repo.string() + "' " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << args;
}

// A repository without "origin" whose main line has two merges.
std::filesystem::path fixture_repo(const testing::Sandbox& sb) {
  auto repo = sb.mkdir("repo");
  git(repo, "init -q -b main");
  git(repo, "-c user.name=t -c user.email=t@t commit -q --allow-empty -m start");
  for (auto [branch, message] : {std::pair{"a", "Fix login (#42)"}, {"b", "Merge request !57: speed"}}) {
    git(repo, std::string("checkout -q -b ") + branch);
    git(repo, std::string("-c user.name=t -c user.email=t@t commit -q --allow-empty -m work-") + branch);
    git(repo, "checkout -q main");
    git(repo, std::string("-c user.name=t -c user.email=t@t merge -q --no-ff ") + branch + " -m '" + message + "'");
  }
  return repo;
}

TEST(TaskMerges, SearchesTheRepositoryAndCachesResults) {
  testing::Sandbox sb;
  auto repo = fixture_repo(sb);
  auto sha = find_merge_commit(repo.string(), 42, std::nullopt);
  ASSERT_TRUE(sha);
  EXPECT_EQ(sha->size(), 40u);
  EXPECT_TRUE(find_merge_commit(repo.string(), 3, std::string("!57")));
  EXPECT_NE(find_merge_commit(repo.string(), 3, std::string("!57")), sha);
  EXPECT_FALSE(find_merge_commit(repo.string(), 4, std::nullopt));
  EXPECT_FALSE(find_merge_commit(sb.path("nowhere").string(), 42, std::nullopt));

  reset_merge_cache_for_tests();
  EXPECT_EQ(merge_commit_for(repo.string(), 42, std::nullopt), sha);
  EXPECT_EQ(merge_commit_for(repo.string(), 42, std::nullopt), sha);
  EXPECT_FALSE(merge_commit_for(repo.string(), 4, std::nullopt));
  EXPECT_FALSE(merge_commit_for(repo.string(), 4, std::nullopt));
  EXPECT_EQ(merge_searches_started(), 2u);  // one for each task
}

// The git found on PATH now, for a stand-in that passes most runs on to it.
std::string real_git() {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find(':', at);
    if (end == std::string::npos) end = path.size();
    auto candidate = std::filesystem::path(path.substr(at, end - at)) / "git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return "git";
}

// Puts a "git" first on PATH that runs `body` for the log of origin/HEAD
// and the real git for everything else.
void stand_in_git(testing::Sandbox& sb, const std::string& body) {
  const std::string real = real_git();
  auto script = sb.write("bin/git", "#!/bin/sh\nfor a; do [ \"$a\" = origin/HEAD ] && { " + body + "; }; done\nexec '" +
                                        real + "' \"$@\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  sb.set_env("PATH", sb.path("bin").string() + ":" + std::getenv("PATH"));
}

// A run of git that passes its time or whose output is cut is no answer:
// the search goes on with the next reference. Cut just after "#42" of a
// "#420", the output would otherwise name task 42.
TEST(TaskMerges, ARunThatHangsOrIsCutTriesTheNextReference) {
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"hangs", "exec sleep 30"},
      {"cut", "printf 'abcdef1\\037'; head -c 16777205 /dev/zero | tr '\\000' x; printf '#420\\036'; exit 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::Sandbox sb;
    auto repo = fixture_repo(sb);
    const auto sha = find_merge_commit(repo.string(), 42, std::nullopt);
    ASSERT_TRUE(sha);
    stand_in_git(sb, c.body);
    EXPECT_EQ(find_merge_commit(repo.string(), 42, std::nullopt, std::chrono::milliseconds(500)), sha);
  }
}

// Searches for different tasks take turns: git never runs twice at once.
TEST(TaskMerges, SearchesTakeTurns) {
  testing::Sandbox sb;
  auto repo = fixture_repo(sb);
  const std::string mark = sb.path("running").string();
  const std::string seen = sb.path("overlap").string();
  stand_in_git(sb, "mkdir '" + mark + "' 2>/dev/null || touch '" + seen + "'; sleep 0.3; rmdir '" + mark +
                       "' 2>/dev/null; exit 1");
  reset_merge_cache_for_tests();
  std::thread a([&] { merge_commit_for(repo.string(), 7, std::nullopt); });
  std::thread b([&] { merge_commit_for(repo.string(), 8, std::nullopt); });
  a.join();
  b.join();
  EXPECT_EQ(merge_searches_started(), 2u);
  EXPECT_FALSE(std::filesystem::exists(seen));
}

}  // namespace
}  // namespace ondrel

// Keeping a request up to date on this computer, with real git and a bare
// origin: the united test lines, conflicts that push nothing, the derived
// files script, a moved branch, and no worktree left behind.
#include "features/pipelines/mr_update.hpp"

#include <gtest/gtest.h>

#include "features/git/git_fixture.hpp"

namespace ondrel::pipelines {
namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// origin.git with main and feat/x made from `base`, then one change on each.
struct UpkeepWorld : testing::GitSandbox {
  std::string sha, project;
  UpkeepWorld(const std::string& base, const std::string& main_change, const std::string& branch_change) {
    sh("git init -q --bare -b main origin.git && git clone -q origin.git work 2>/dev/null");
    sh(base +
           "\ngit add -A && git commit -q -m base && git push -q origin HEAD:main\n"
           "git checkout -q -b feat/x\n" +
           branch_change +
           "\ngit add -A && git commit -qm branch && git push -q origin feat/x\n"
           "git checkout -q main\n" +
           main_change + "\ngit add -A && git commit -qm main && git push -q origin main",
       "work");
    sh("git clone -q origin.git project");
    project = path("project").string();
    sha = head();
  }
  std::string head() const { return trimmed(sh("git -C origin.git rev-parse feat/x")); }
  std::string origin_file(const std::string& f) const { return sh("git -C origin.git show feat/x:" + f); }
  std::string worktrees() const {
    return trimmed(sh("git -C project worktree list --porcelain | grep -c '^worktree '"));
  }
};

const char* kPackage =
    "{\n  \"name\": \"app\",\n  \"scripts\": {\n    \"test\": \"lint && unit\",\n    \"build\": \"tsc\"\n  }\n}\n";

TEST(MrUpdate, UnitesTestLinesAndPushesAMergeCommit) {
  // The file is resolved in place: it keeps its mode, and a file named
  // after it beside it stays as it was.
  UpkeepWorld w(std::string("printf '%s' '") + kPackage +
                    "' > package.json\nmkdir -p web && cp package.json web/ && chmod +x web/package.json && "
                    "echo keep > web/package.json.tmp",
                "sed -i 's/lint \\&\\& unit/lint \\&\\& types \\&\\& unit/' web/package.json",
                "sed -i 's/lint \\&\\& unit/lint \\&\\& unit \\&\\& e2e/' web/package.json");
  auto out = mr_update(w.project, "feat/x", "main", w.sha);
  auto* pushed = std::get_if<Pushed>(&out);
  ASSERT_TRUE(pushed) << (std::holds_alternative<Failed>(out) ? std::get<Failed>(out).reason : "");
  EXPECT_EQ(pushed->resolved, std::vector<std::string>{"web/package.json"});
  EXPECT_EQ(pushed->head, w.head());
  EXPECT_NE(w.origin_file("web/package.json").find("\"test\": \"lint && types && unit && e2e\","), std::string::npos);
  EXPECT_EQ(trimmed(w.sh("git -C origin.git ls-tree feat/x web/ | cut -d' ' -f1 | tr '\\n' ' '")), "100755 100644");
  EXPECT_EQ(w.origin_file("web/package.json.tmp"), "keep\n");
  w.sh("git -C origin.git merge-base --is-ancestor " + w.sha + " feat/x");
  EXPECT_EQ(trimmed(w.sh("git -C origin.git log -1 --format=%s feat/x")),
            "Merge origin/main into feat/x (Ondrel: keep accepted work up to date)");
  EXPECT_EQ(w.worktrees(), "1");
}

TEST(MrUpdate, OutcomesThatPushNothing) {
  UpkeepWorld w(std::string("printf '%s' '") + kPackage + "' > package.json && echo a > a.c",
                "sed -i 's/unit/types/' package.json && echo main > a.c",
                "sed -i 's/unit/e2e/' package.json && echo branch > a.c");
  for (auto [branch, target] : {std::pair{"main", "main"},
                                {"feat/x", "-main"},
                                {"a..b", "main"},
                                {"x.lock", "main"},
                                {"x/", "main"},
                                {"caf\xc3\xa9", "main"}}) {
    auto out = mr_update(w.project, branch, target, w.sha);
    ASSERT_TRUE(std::holds_alternative<Failed>(out)) << branch;
    EXPECT_EQ(std::get<Failed>(out).reason, "not a branch the app updates");
  }
  EXPECT_FALSE(branch_ok(std::string(201, 'a')));
  EXPECT_TRUE(branch_ok(std::string(200, 'a')));
  for (std::string sha : {w.sha.substr(1), std::string(40, 'A')})
    EXPECT_EQ(std::get<Failed>(mr_update(w.project, "feat/x", "main", sha)).reason, "no head commit");

  auto moved = mr_update(w.project, "feat/x", "main", std::string(40, 'b'));
  EXPECT_EQ(std::get<Retry>(moved).reason, "the branch moved since the forge was read");
  auto missing = mr_update(w.project, "feat/none", "main", w.sha);
  EXPECT_TRUE(std::get<Retry>(missing).reason.starts_with("fetch: ")) << std::get<Retry>(missing).reason;

  auto conflict = mr_update(w.project, "feat/x", "main", w.sha);
  ASSERT_TRUE(std::holds_alternative<Conflict>(conflict));
  EXPECT_EQ(std::get<Conflict>(conflict).files, (std::vector<std::string>{"a.c", "package.json"}));
  EXPECT_EQ(w.head(), w.sha);
  EXPECT_EQ(w.worktrees(), "1");
}

TEST(MrUpdate, DerivedFilesScript) {
  UpkeepWorld w(
      "mkdir scripts && printf 'import pathlib\\npathlib.Path(\"derived.txt\").write_text(\"made\\\\n\")\\n' > "
      "scripts/derivations.py && echo old > derived.txt && echo a > a.txt && echo b > b.txt",
      "echo main > a.txt", "echo branch > b.txt");
  auto out = mr_update(w.project, "feat/x", "main", w.sha);
  ASSERT_TRUE(std::holds_alternative<Pushed>(out));
  EXPECT_EQ(w.origin_file("derived.txt"), "made\n");
  EXPECT_EQ(trimmed(w.sh("git -C origin.git log -1 --format=%s feat/x")),
            "Regenerate derived files after merging origin/main (Ondrel)");

  w.sh(
      "git checkout -q main && echo again > a.txt && printf 'import sys\\nsys.exit(2)\\n' > scripts/derivations.py && "
      "git commit -qam again && git push -q origin main",
      "work");
  std::string before = w.head();
  auto failed = mr_update(w.project, "feat/x", "main", before);
  ASSERT_TRUE(std::holds_alternative<Failed>(failed));
  EXPECT_EQ(std::get<Failed>(failed).reason,
            "scripts/derivations.py regenerate failed (exit 2) after the merge, nothing pushed: no output");
  EXPECT_EQ(w.head(), before);

  // An output past what is read is no finished run.
  w.sh(
      "git checkout -q main && echo more > a.txt && printf 'import sys\\nsys.stdout.write(\"x\" * (65 << 20))\\n' > "
      "scripts/derivations.py && git commit -qam more && git push -q origin main",
      "work");
  auto flood = mr_update(w.project, "feat/x", "main", before);
  ASSERT_TRUE(std::holds_alternative<Failed>(flood));
  EXPECT_TRUE(std::get<Failed>(flood).reason.starts_with(
      "scripts/derivations.py regenerate failed after the merge, nothing pushed: "))
      << std::get<Failed>(flood).reason;
  EXPECT_TRUE(std::get<Failed>(flood).reason.ends_with(" wrote more than can be read"))
      << std::get<Failed>(flood).reason;
  EXPECT_EQ(w.head(), before);
  EXPECT_EQ(w.worktrees(), "1");
}

// The derived-files script moves feat/x on origin, as a push by someone else
// would between the fetch and the push.
const char* kMoveBranch =
    "mkdir scripts && cat > scripts/derivations.py <<'EOF'\n"
    "import subprocess\n"
    "def git(*a):\n"
    "    return subprocess.run(['git', '-c', 'user.name=T', '-c', 'user.email=t@example.invalid', *a],\n"
    "                          check=True, capture_output=True, text=True).stdout.strip()\n"
    "o = git('remote', 'get-url', 'origin')\n"
    "tip = git('-C', o, 'rev-parse', 'feat/x')\n"
    "git('-C', o, 'update-ref', 'refs/heads/feat/x', git('-C', o, 'commit-tree', tip + '^{tree}', '-p', tip, '-m', "
    "'moved'))\n"
    "EOF\n";

// Only the first line of git's error output decides between trying again
// and a lasting failure.
TEST(MrUpdate, RefusedPushes) {
  struct Case {
    const char* name;
    const char* base;  // beside a.txt and b.txt
    const char* hook;  // origin's pre-receive hook, when set
    bool retry;
    const char* reason_starts;
  };
  const Case cases[] = {
      {"the branch moved on origin, git names the remote first", kMoveBranch, nullptr, false, "push: To "},
      {"the first line is a rejection to fetch first", "", "echo '! [rejected] feat/x (fetch first)' >&2; exit 1", true,
       "push: remote: ! [rejected] feat/x (fetch first)"},
      {"a hook refuses", "", "echo 'feat/x is frozen' >&2; exit 1", false, "push: remote: feat/x is frozen"},
  };
  for (const auto& c : cases) {
    UpkeepWorld w(std::string(c.base) + "echo a > a.txt && echo b > b.txt", "echo main > a.txt", "echo branch > b.txt");
    if (c.hook)
      w.sh(std::string("printf '#!/bin/sh\\n%s\\n' \"") + c.hook +
           "\" > origin.git/hooks/pre-receive && chmod +x origin.git/hooks/pre-receive");
    auto out = mr_update(w.project, "feat/x", "main", w.sha);
    const std::string reason = std::holds_alternative<Retry>(out)    ? std::get<Retry>(out).reason
                               : std::holds_alternative<Failed>(out) ? std::get<Failed>(out).reason
                                                                     : "";
    EXPECT_EQ(std::holds_alternative<Retry>(out), c.retry) << c.name << ": " << reason;
    EXPECT_EQ(std::holds_alternative<Failed>(out), !c.retry) << c.name << ": " << reason;
    EXPECT_TRUE(reason.starts_with(c.reason_starts)) << c.name << ": " << reason;
    EXPECT_EQ(w.worktrees(), "1") << c.name;
  }
}

TEST(MrUpdate, ResolverRules) {
  const std::string ours = "{\n<<<<<<< HEAD\n  \"test\": \"a && c\"\n=======\n  \"test\": \"a && b\"\n>>>>>>> x\n}\n";
  EXPECT_EQ(union_test_list(ours), "{\n  \"test\": \"a && b && c\"\n}\n");
  const std::string crlf =
      "{\r\n<<<<<<< HEAD\r\n  \"test\": \"a && c\"\r\n=======\r\n  \"test\": \"a && b\"\r\n>>>>>>> x\r\n}\r\n";
  EXPECT_EQ(union_test_list(crlf), "{\r\n  \"test\": \"a && b && c\"\r\n}\r\n");
  // A leading byte-order mark is skipped by the check and kept in the text.
  EXPECT_EQ(union_test_list("\xEF\xBB\xBF" + ours), "\xEF\xBB\xBF{\n  \"test\": \"a && b && c\"\n}\n");
  // Any depth of nesting elsewhere in the file is still JSON.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  EXPECT_EQ(union_test_list("{\n\"d\": " + deep + ",\n" + ours.substr(2)),
            "{\n\"d\": " + deep + ",\n  \"test\": \"a && b && c\"\n}\n");
  EXPECT_EQ(union_commands("a && c", "a && b"), "a && b && c");
  for (std::string bad : {
           "{\n<<<<<<< H\n  \"test\": \"a\",\n  \"x\": 1,\n=======\n  \"test\": \"b\",\n>>>>>>> x\n}\n",
           "{\n<<<<<<< H\n  \"test\": \"a\"\n||||||| base\n  \"test\": \"o\"\n=======\n  \"test\": \"b\"\n>>>>>>> "
           "x\n}\n",
           "{\n<<<<<<< H\n  \"test\": 3\n=======\n  \"test\": \"b\"\n>>>>>>> x\n}\n",
           "{\n<<<<<<< H\n  \"test\": \"a\"\n=======\n    \"test\": \"b\"\n>>>>>>> x\n}\n",
           "{\"test\": \"a\"}\n",
       })
    EXPECT_EQ(union_test_list(bad), std::nullopt) << bad;
  EXPECT_EQ(first_line("\n  \n  push refused \nmore"), "push refused");
  EXPECT_EQ(first_line(" \n"), "failed");
  EXPECT_TRUE(std::holds_alternative<Retry>(classify_failure("fatal: Unable to create '/x/index.lock': File exists")));
  EXPECT_TRUE(std::holds_alternative<Failed>(classify_failure("merge: not something we can merge")));
  auto host = read_host_update_answer(Json{{"status", "pushed"}});
  EXPECT_EQ(std::get<Pushed>(host).head, "");
  EXPECT_EQ(std::get<Failed>(read_host_update_answer(Json{{"status", "ok"}, {"reason", 3}})).reason, "failed");
  EXPECT_EQ(std::get<Conflict>(read_host_update_answer(Json{{"status", "conflict"}, {"files", {"a", 1}}})).files,
            std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace ondrel::pipelines

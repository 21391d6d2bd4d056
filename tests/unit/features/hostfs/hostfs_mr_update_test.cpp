// The host file service's `mr_update`: merging a request's target into its
// branch in a throwaway worktree, the package.json test-line union, and
// plain pushes to origin. The origin is a bare repository that the clone
// reaches under a forge-looking URL.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/hostfs_test_support.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::ServicePipe;
using testing::TempHome;

std::string run_sh(const std::string& home, const std::string& script) {
  auto run = process::run(process::Command::argv("/bin/bash", {"-c", "set -e\n" + script})
                              .env("HOME", home)
                              .env("GIT_AUTHOR_NAME", "T")
                              .env("GIT_AUTHOR_EMAIL", "t@example.invalid")
                              .env("GIT_COMMITTER_NAME", "T")
                              .env("GIT_COMMITTER_EMAIL", "t@example.invalid")
                              .in(home));
  EXPECT_TRUE(run && run->success()) << script << "\n" << (run ? run->err : run.error());
  return run ? run->out : std::string();
}

std::string trimmed_text(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// origin.git with main and feat/x, and ~/src/p cloned from it under a GitLab
// URL. `main_change` and `branch_change` are shell lines run in a work clone
// on each branch before it is pushed.
struct MrWorld {
  TempHome h;
  std::string sha;

  MrWorld(const std::string& base, const std::string& main_change, const std::string& branch_change) {
    run_sh(h.home(),
           "git init -q --bare -b main origin.git\n"
           "git clone -q origin.git work 2>/dev/null\n"
           "cd work\n" +
               base +
               "\ngit add -A && git commit -q -m base && git push -q origin HEAD:main\n"
               "git checkout -q -b feat/x\n" +
               branch_change +
               "\ngit commit -qam branch && git push -q origin feat/x\n"
               "git checkout -q main\n" +
               main_change +
               "\ngit commit -qam main && git push -q origin main\n"
               "cd ~/src && git clone -q ~/origin.git p\n"
               "cd p && git remote set-url origin git@gitlab.com:acme/app.git\n"
               "git config url.\"$HOME/origin.git\".insteadOf git@gitlab.com:acme/app.git\n");
    sha = trimmed_text(run_sh(h.home(), "git -C origin.git rev-parse feat/x"));
  }
  Json request(const std::string& branch = "feat/x", const std::string& target = "main") const {
    return Json{{"op", "mr_update"}, {"cwd", h.path("src/p")}, {"branch", branch}, {"target", target}, {"sha", sha}};
  }
  std::string origin_file(const std::string& file) const {
    return run_sh(h.home(), "git -C origin.git show feat/x:" + file);
  }
  // The worktrees of the clone besides its own checkout.
  std::string extra_worktrees() const {
    return trimmed_text(run_sh(h.home(), "git -C src/p worktree list --porcelain | grep '^worktree ' | tail -n +2"));
  }
};

// package.json with the given line ending; the test line ends in a blank.
std::string package_json(const std::string& eol) {
  std::string text;
  for (const char* line : {"{", "  \"name\": \"app\",", "  \"scripts\": {", "    \"test\": \"lint && unit\", ",
                           "    \"build\": \"tsc\"", "  }", "}"})
    text += line + eol;
  return text;
}

TEST(HostfsMrUpdate, UnitesTestLinesAndPushesPlainly) {
  // git writes its conflict markers with the file's own line endings; a
  // leading byte-order mark is no reason to leave the file unresolved.
  struct Case {
    const char* name;
    std::string eol, bom;
  };
  for (const auto& [name, eol, bom] : {Case{"LF", "\n", ""}, {"CRLF", "\r\n", ""}, {"BOM", "\n", "\xEF\xBB\xBF"}}) {
    SCOPED_TRACE(name);
    MrWorld w("printf '%s' '" + bom + package_json(eol) + "' > package.json\nmkdir -p web && cp package.json web/",
              "sed -i 's/lint \\&\\& unit/lint \\&\\& types \\&\\& unit/' package.json web/package.json",
              "sed -i 's/lint \\&\\& unit/lint \\&\\& unit \\&\\& e2e/' package.json web/package.json");
    ServicePipe s(w.h.home());
    auto r = s.call(w.request());
    ASSERT_EQ(r.head["ok"], true) << r.line;
    EXPECT_EQ(r.head["status"], "pushed") << r.line;
    EXPECT_EQ(r.head["resolved"], Json::array({"package.json", "web/package.json"}));
    EXPECT_EQ(r.head["head"], trimmed_text(run_sh(w.h.home(), "git -C origin.git rev-parse feat/x")));
    EXPECT_NE(w.origin_file("package.json").find("\"test\": \"lint && types && unit && e2e\"," + eol),
              std::string::npos)
        << w.origin_file("package.json");
    EXPECT_TRUE(w.origin_file("package.json").starts_with(bom + "{"));
    // A merge commit on top of the old head: nothing was rewritten.
    run_sh(w.h.home(), "git -C origin.git merge-base --is-ancestor " + w.sha + " feat/x");
    EXPECT_EQ(w.extra_worktrees(), "");
  }
}

// United test lines that would leave a file this computer's JSON reader
// refuses are not pushed: the merge is a conflict.
TEST(HostfsMrUpdate, UnitedFilesMustStayStrictJson) {
  struct Case {
    const char* name;
    std::string base, branch_change;
  };
  std::string text = package_json("\n");
  std::string with_nan = text;
  with_nan.insert(with_nan.find("  \"name\""), "  \"x\": NaN,\n");
  const Case cases[] = {
      {"NaN elsewhere in the file", with_nan, "sed -i 's/lint \\&\\& unit/lint \\&\\& unit \\&\\& e2e/' package.json"},
      {"a lone surrogate in a test line", text, "sed -i 's/lint \\&\\& unit/lint \\&\\& unit \\\\ud800/' package.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MrWorld w("printf '%s' '" + c.base + "' > package.json",
              "sed -i 's/lint \\&\\& unit/lint \\&\\& types \\&\\& unit/' package.json", c.branch_change);
    ServicePipe s(w.h.home());
    auto r = s.call(w.request());
    EXPECT_EQ(r.head["status"], "conflict") << r.line;
    EXPECT_EQ(r.head["files"], Json::array({"package.json"})) << r.line;
  }
}

TEST(HostfsMrUpdate, OutcomesThatPushNothing) {
  MrWorld w("echo a > a.txt", "echo main > a.txt", "echo branch > a.txt");
  fs::create_directories(w.h.path("tmp"));
  testing::EnvGuard tmp("TMPDIR", w.h.path("tmp"));
  ServicePipe s(w.h.home());
  EXPECT_EQ(s.call(w.request("main", "main")).head["reason"], "not a branch the app updates");
  EXPECT_EQ(s.call(w.request("feat/x", "-main")).head["reason"], "not a branch the app updates");
  Json stale = w.request();
  stale["sha"] = std::string(40, 'b');
  auto moved = s.call(stale);
  EXPECT_EQ(moved.head["status"], "retry");
  EXPECT_EQ(moved.head["reason"], "the branch moved since the forge was read");

  auto conflict = s.call(w.request());
  EXPECT_EQ(conflict.head["status"], "conflict") << conflict.line;
  EXPECT_EQ(conflict.head["files"], Json::array({"a.txt"}));
  EXPECT_EQ(trimmed_text(run_sh(w.h.home(), "git -C origin.git rev-parse feat/x")), w.sha);
  EXPECT_EQ(w.extra_worktrees(), "");

  // The host's temporary folder went away: a failed worktree step, worded
  // as on this computer, not a refusal.
  fs::remove_all(w.h.path("tmp"));
  auto no_tmp = s.call(w.request());
  EXPECT_EQ(no_tmp.head["ok"], true) << no_tmp.line;
  EXPECT_EQ(no_tmp.head["status"], "failed") << no_tmp.line;
  EXPECT_EQ(no_tmp.head["reason"], "worktree: could not make a temporary folder") << no_tmp.line;

  // Not a forge origin: refused before anything runs.
  run_sh(w.h.home(), "git -C src/p remote set-url origin /srv/plain.git");
  EXPECT_EQ(s.call(w.request()).head["err"], "the folder has no forge origin (GitLab, GitHub, Gitea or Forgejo)");
}

TEST(HostfsMrUpdate, DerivedFilesAreRebuiltAfterTheMerge) {
  MrWorld w(
      "mkdir scripts && printf 'import pathlib\\npathlib.Path(\"derived.txt\").write_text(\"made\\\\n\")\\n' > "
      "scripts/derivations.py && echo old > derived.txt && echo a > a.txt && echo b > b.txt",
      "echo main > a.txt", "echo branch > b.txt");
  ServicePipe s(w.h.home());
  auto built = s.call(w.request());
  ASSERT_EQ(built.head["status"], "pushed") << built.line;
  EXPECT_FALSE(built.head.contains("skipped"));
  EXPECT_EQ(w.origin_file("derived.txt"), "made\n");
}

TEST(HostfsMrUpdate, AFailedDerivationsScriptPushesNothing) {
  struct Case {
    const char* script;
    const char* reason;
  };
  const Case cases[] = {
      {"import sys\nsys.exit(2)\n",
       "scripts/derivations.py regenerate failed (exit 2) after the merge, nothing pushed: no output"},
      // Ended by a signal: the exit reads -1.
      {"import os, signal\nprint('half way')\nos.kill(os.getpid(), signal.SIGKILL)\n",
       "scripts/derivations.py regenerate failed (exit -1) after the merge, nothing pushed: half way"},
  };
  for (const auto& c : cases) {
    MrWorld w("mkdir scripts && echo a > a.txt && echo b > b.txt", "echo main > a.txt", "echo branch > b.txt");
    run_sh(w.h.home(), "cd work && git checkout -q feat/x");
    w.h.write("script.py", c.script);
    run_sh(w.h.home(),
           "cd work && mkdir -p scripts && cp ../script.py scripts/derivations.py && git add -A && git commit -qm s && "
           "git push -q origin feat/x && cd ../src/p && git fetch -q origin");
    w.sha = trimmed_text(run_sh(w.h.home(), "git -C origin.git rev-parse feat/x"));
    ServicePipe s(w.h.home());
    auto r = s.call(w.request());
    EXPECT_EQ(r.head["status"], "failed") << r.line;
    EXPECT_EQ(r.head["reason"], c.reason) << r.line;
    EXPECT_EQ(trimmed_text(run_sh(w.h.home(), "git -C origin.git rev-parse feat/x")), w.sha);
    EXPECT_EQ(w.extra_worktrees(), "");
  }
}

// A derivations script that moves feat/x on origin after the merge, so
// the push that follows is no longer a fast-forward.
const char* kMoveBranch =
    "mkdir scripts && cat > scripts/derivations.py <<'EOF'\n"
    "import os, subprocess\n"
    "def git(*a):\n"
    "    return subprocess.run(['git', '-C', os.path.expanduser('~/origin.git'), '-c', 'user.name=T',\n"
    "                           '-c', 'user.email=t@example.invalid', *a], check=True, capture_output=True,\n"
    "                          text=True).stdout.strip()\n"
    "tip = git('rev-parse', 'feat/x')\n"
    "git('update-ref', 'refs/heads/feat/x', git('commit-tree', tip + '^{tree}', '-p', tip, '-m', 'moved'))\n"
    "EOF\n";

TEST(HostfsMrUpdate, RefusedPushes) {
  struct Case {
    const char* name;
    const char* base;  // beside a.txt and b.txt
    const char* hook;  // origin's pre-receive hook, when set
    const char* status;
    const char* reason_holds;
  };
  // Only the first line of git's error output counts.
  const Case cases[] = {
      {"a hook refuses", "", "#!/bin/sh\necho 'feat/x is frozen' >&2\nexit 1\n", "failed",
       "push: remote: feat/x is frozen"},
      {"the branch moved on origin, git names the remote first", kMoveBranch, nullptr, "failed", "push: To "},
      {"the first line is a rejection to fetch first", "",
       "#!/bin/sh\necho '! [rejected] feat/x (fetch first)' >&2\nexit 1\n", "retry",
       "push: remote: ! [rejected] feat/x (fetch first)"},
  };
  for (const auto& c : cases) {
    MrWorld w(std::string("echo a > a.txt && echo b > b.txt\n") + c.base, "echo main > a.txt", "echo branch > b.txt");
    if (c.hook) {
      w.h.write("origin.git/hooks/pre-receive", c.hook);
      fs::permissions(w.h.path("origin.git/hooks/pre-receive"), fs::perms::owner_all);
    }
    ServicePipe s(w.h.home());
    auto r = s.call(w.request());
    EXPECT_EQ(r.head["status"], c.status) << c.name << ": " << r.line;
    EXPECT_TRUE(r.head.value("reason", "").starts_with(c.reason_holds)) << c.name << ": " << r.line;
    EXPECT_EQ(w.extra_worktrees(), "") << c.name;
  }
}

}  // namespace
}  // namespace ondrel

#include "features/git/runners.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>

#include "features/companion/client/call_stats.hpp"
#include "git_fixture.hpp"
#include "support/companion_test_support.hpp"
#include "support/eventually.hpp"
#include "support/sandbox.hpp"

namespace ondrel::git {
namespace {

using testing::GitSandbox;

TEST(GitSsh, BatchModeIsAddedOnlyWhereItIsSafe) {
  struct Case {
    const char* command;
    std::optional<std::string> want;
  } cases[] = {
      {"ssh -i ~/.ssh/id_work", "ssh -i ~/.ssh/id_work -o BatchMode=yes"},
      {"  /usr/bin/ssh -p 2222 ", "/usr/bin/ssh -p 2222 -o BatchMode=yes"},
      {"\"C:\\Tools\\SSH.EXE\" -v", "\"C:\\Tools\\SSH.EXE\" -v -o BatchMode=yes"},
      {"SSH -v", std::nullopt},
      {"ssh -o batchmode=no", std::nullopt},
      {"ssh -o BATCHMODE=yes", std::nullopt},
      {"ssh -i $HOME/key", std::nullopt},
      {"ssh; rm -rf x", std::nullopt},
      {"ssh | tee", std::nullopt},
      {"plink -batch", std::nullopt},
      {"/usr/local/bin/ssh-wrapper", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ensure_batch_mode(c.command), c.want) << c.command;
}

TEST(GitSsh, CommandFollowsEnvironmentThenConfigThenGitSsh) {
  GitSandbox s;
  s.sh("git init -q repo");
  const std::string repo = s.path("repo").string();
  EXPECT_EQ(git_ssh_command(repo), "ssh -o BatchMode=yes");

  s.set_env("GIT_SSH", "/usr/bin/plink");
  EXPECT_EQ(git_ssh_command(repo), std::nullopt);

  s.sh("git config core.sshCommand 'ssh -i key'", "repo");
  EXPECT_EQ(git_ssh_command(repo), "ssh -i key -o BatchMode=yes");

  s.set_env("GIT_SSH_COMMAND", "  ");  // blank: not set
  EXPECT_EQ(git_ssh_command(repo), "ssh -i key -o BatchMode=yes");
  s.set_env("GIT_SSH_COMMAND", "ssh -F cfg");
  EXPECT_EQ(git_ssh_command(repo), "ssh -F cfg -o BatchMode=yes");

  // A login environment that holds the name decides, even when blank.
  EnvMap login = {{"GIT_SSH_COMMAND", " "}, {"PATH", "/usr/bin:/bin"}};
  EXPECT_EQ(env_value(&login, "GIT_SSH_COMMAND"), std::nullopt);
  EXPECT_EQ(git_ssh_command(repo, &login), "ssh -i key -o BatchMode=yes");
}

TEST(GitRunners, QuietCommandKeepsItsOwnSettingsOverTheMap) {
  EnvMap env = {{"GIT_TERMINAL_PROMPT", "1"}, {"OTHER", "x"}};
  auto entries = quiet_git_command("/", &env).environment();
  auto value = [&](const std::string& name) -> std::string {
    for (const auto& e : entries)
      if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
    return "<unset>";
  };
  EXPECT_EQ(value("GIT_TERMINAL_PROMPT"), "0");
  EXPECT_EQ(value("GIT_OPTIONAL_LOCKS"), "0");
  EXPECT_EQ(value("GIT_LITERAL_PATHSPECS"), "1");
  EXPECT_EQ(value("OTHER"), "x");
}

TEST(GitRunners, QuietRunnerAnswersOutputOrRedactedError) {
  GitSandbox s;
  s.sh("git init -q repo && git -C repo remote add origin https://ann:secret@example.org/r.git");
  const std::string repo = s.path("repo").string();
  EXPECT_EQ(git_output(repo, {"remote", "get-url", "origin"}), "https://ann:secret@example.org/r.git");
  auto failed = git_output(repo, {"fetch", "https://ann:secret@127.0.0.1:1/r.git"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().sentence.find("secret"), std::string::npos) << failed.error();
  EXPECT_FALSE(read_blob_if_present(repo, "HEAD:nothing"));
}

// A folder removed meanwhile: both runners name the system's error with its
// number.
TEST(GitRunners, StartFailuresCarryTheErrorNumber) {
  GitSandbox s;
  const std::string gone = s.path("gone").string();
  auto quiet = run_git(gone, {"status"});
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().sentence, "git: No such file or directory (os error 2)");
  auto shell = run_git_shell(gone, "git status");
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error().sentence, "No such file or directory (os error 2)");
}

TEST(GitRunners, SmallHelpers) {
  EXPECT_EQ(last_lines("a\n\n   \nb\r\nc", 2), "b\nc");
  EXPECT_EQ(last_lines(" \n", 12), "");
  EXPECT_EQ(shell_quote_join({"it's", "a b"}), "'it'\\''s' 'a b'");
  EXPECT_EQ(shell_quote_join({}), "");
}

TEST(GitPaths, PlainRelativePaths) {
  for (const std::string& good :
       std::vector<std::string>{"a", "a/./b", "a//b", "a/", "dir/it's.txt", std::string(4095, 'x'), std::string("é")})
    EXPECT_TRUE(is_plain_relative_path(good)) << good;
  for (const std::string& bad : std::vector<std::string>{"", "./a", ".", "/etc/passwd", "a/../b", "..", "a\nb", "a\tb",
                                                         std::string("a\xc2\x85"), std::string(4096, 'x')})
    EXPECT_FALSE(is_plain_relative_path(bad)) << bad;
}

TEST(GitPaths, ListCheckCountsThenNamesTheFirstBadPath) {
  EXPECT_EQ(check_repo_paths({}), "No files given.");
  EXPECT_EQ(check_repo_paths(std::vector<std::string>(2000, "a")), std::nullopt);
  EXPECT_EQ(check_repo_paths(std::vector<std::string>(2001, "a")), "No files given.");
  EXPECT_EQ(check_repo_paths({"ok", "../x\ny", "/abs"}), "Not a file of this repository: ../xy");
  EXPECT_EQ(check_repo_paths({"/" + std::string(200, 'p')}),
            "Not a file of this repository: /" + std::string(119, 'p'));
}

TEST(GitRedaction, UserInformationBecomesStars) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://user:tok@host/x", "https://***@host/x"},
      {"fatal: 'https://a:b@h:1/x/' and http://c@d?q=e@f", "fatal: 'https://***@h:1/x/' and http://***@f"},
      {"https://u:p?w#x@host/r", "https://***@host/r"},
      {"git@host:org/x.git https://host/x", "git@host:org/x.git https://host/x"},
      {"url \"ssh://me@h\" end", "url \"ssh://***@h\" end"},
      {"no url here", "no url here"},
      {"ends with ://", "ends with ://"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_userinfo(c.in), c.want) << c.in;
}

TEST(GitProgramSearch, FindsRegularFilesOnlyAndTheUsualFolders) {
  testing::Sandbox s;
  s.write("bin/tool", "#!/bin/sh\n");
  s.mkdir("bin/folder-tool");
  s.set_env("PATH", s.path("bin").string());
  // No login environment: the login shell fails at once, so the search
  // goes through this process's PATH.
  s.set_env("SHELL", "/bin/false");
  reset_login_env_cache();
  EXPECT_TRUE(program_on_path("tool"));
  EXPECT_FALSE(program_on_path("folder-tool"));
  EXPECT_FALSE(program_on_path("no-such-tool-anywhere"));
  reset_login_env_cache();
}

class ShellRunner : public ::testing::Test {};

TEST_F(ShellRunner, AnswersBothStreamsAndTheTailOfAFailure) {
  GitSandbox s;
  const std::string dir = s.root.string();
  auto run = run_git_shell(dir, "echo out; echo 'https://me:pw@example.org/r' >&2");
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->ok);
  EXPECT_EQ(run->output, "out\nhttps://***@example.org/r");

  std::string many = "for i in $(seq 1 20); do echo line$i >&2; echo; done; exit 1";
  auto fail = run_git_shell_checked(dir, many);
  ASSERT_FALSE(fail);
  EXPECT_TRUE(fail.error().sentence.starts_with("line9\nline10\n")) << fail.error();
  EXPECT_TRUE(fail.error().sentence.ends_with("line20"));
  EXPECT_EQ(run_git_shell_checked(dir, "exit 3"), std::unexpected(Failure("The command failed.")));

  EXPECT_EQ(run_git_shell(dir, "pwd")->output, dir);
  EXPECT_EQ(run_git_shell(dir, "echo $GIT_TERMINAL_PROMPT$GIT_EDITOR$GIT_SSH_COMMAND")->output,
            "0truessh -o BatchMode=yes");
}

// Past the limit the whole group is gone, whether the shell still runs or
// has ended with something it started holding the output; a shell that ended
// is still one call in the statistics.
TEST_F(ShellRunner, StopsTheWholeGroupAtTheTimeLimit) {
  struct Case {
    const char* line;
    const char* label;
    bool counted;
  };
  const Case cases[] = {
      {"sleep 130 & echo $! > child.pid; wait", "cli raw sleep 130", false},
      {"sleep 131 & echo $! > child.pid", "cli raw sleep 131", true},
  };
  for (const auto& c : cases) {
    GitSandbox s;
    const auto start = std::chrono::steady_clock::now();
    auto run = run_git_shell(s.root.string(), c.line, std::chrono::milliseconds(1500));
    EXPECT_EQ(run, std::unexpected(Failure(ErrorCode::timed_out, std::string(kTimedOut)))) << c.line;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(call_stats_snapshot().labels.contains(c.label), c.counted) << c.line;
    std::ifstream in(s.path("child.pid"));
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid) << c.line;
    // The background sleep was in the line's group and is gone (or a zombie
    // until its reaper ends).
    ondrel::testing::eventually([&] { return !testing::StandinWorld::alive(pid); }, std::chrono::seconds(4),
                                std::chrono::milliseconds(20));
    EXPECT_FALSE(testing::StandinWorld::alive(pid)) << c.line;
  }
}

// What the line started and left behind is read to its end; one that still
// holds the output at the limit makes the line late, never a cut success.
TEST_F(ShellRunner, ReadsWhatTheLineLeftRunningUntilTheLimit) {
  GitSandbox s;
  struct Case {
    const char* line;
    std::expected<ShellRun, Failure> answer;
  };
  const Case cases[] = {
      {"(sleep 3; echo late >&2) & echo early", ShellRun{true, "early\nlate"}},
      {"(sleep 30; echo late >&2) & echo early",
       std::unexpected(Failure(ErrorCode::timed_out, std::string(kTimedOut)))},
  };
  for (const auto& c : cases) {
    auto run = run_git_shell(s.root.string(), c.line, std::chrono::milliseconds(6000));
    ASSERT_EQ(run.has_value(), c.answer.has_value()) << c.line;
    if (run) {
      EXPECT_EQ(run->ok, c.answer->ok) << c.line;
      EXPECT_EQ(run->output, c.answer->output) << c.line;
    } else {
      EXPECT_EQ(run.error(), c.answer.error()) << c.line;
    }
  }
}

TEST_F(ShellRunner, RunsThroughTheCompanionToolWhenItIsInstalled) {
  testing::StandinWorld w;
  w.set_env("GIT_SSH_COMMAND", std::nullopt);
  auto run = run_git_shell(w.root.string(), "printf 'it'\\''s'; exit 4");
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->ok);
  EXPECT_EQ(run->output, "it's");
  auto raws = w.runs({"raw"});
  ASSERT_EQ(raws.size(), 1u);
  EXPECT_EQ(raws[0]["argv"][1], "printf 'it'\\''s'; exit 4");
  EXPECT_EQ(raws[0]["cwd"], w.root.string());
  auto stats = call_stats_snapshot().labels;
  EXPECT_TRUE(stats.contains("cli raw printf 'it'\\''s';"));
}

}  // namespace
}  // namespace ondrel::git

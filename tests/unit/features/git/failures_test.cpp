/*
 * Checks that a failed git step carries its error code from the tool's own words, or from a
 * process that could not start, up to the answer of a command. Plain text is classified first,
 * then whole commands run through a Dispatcher in a throwaway sandbox, then the runners are called
 * directly. The sandbox tests steer the outcome through git's configuration, the environment and
 * the folder, so these must be set before the call they are meant to affect.
 */
#include "features/git/failures.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "features/git/runners.hpp"
#include "git_fixture.hpp"
#include "support/command_call.hpp"

namespace ondrel::git {
// Puts the git commands on a Dispatcher. The tests below do this on a fresh one before they call a
// command by name.
void register_commands(Dispatcher& d);
}

namespace ondrel::git {
namespace {

using testing::GitSandbox;

TEST(GitFailures, ToolWordsGiveTheirCodes) {
  // The last two rows expect none: words that match no known failure must stay without a code
  // instead of getting the nearest one.
  const std::pair<const char*, ErrorCode> cases[] = {
      {"bash: gh: command not found", ErrorCode::not_installed},
      {"zsh: command not found: glab", ErrorCode::not_installed},
      {"fatal: No configured push destination.", ErrorCode::no_remote},
      {"HTTP 401: Bad credentials", ErrorCode::needs_login},
      {"HTTP 401", ErrorCode::needs_login},
      {"git@github.com: Permission denied (publickey).", ErrorCode::needs_login},
      {"No sign-in for bitbucket.org: authentication required. Store a token there, then try again.",
       ErrorCode::needs_login},
      {" ! [rejected] work -> work (fetch first)", ErrorCode::rejected},
      {"a pull request for branch \"work\" already exists", ErrorCode::already_exists},
      {"GraphQL: No commits between main and work", ErrorCode::nothing_to_do},
      // git's words when it knows no author, in the forms git 2.x prints them.
      {"Author identity unknown\n\n*** Please tell me who you are.", ErrorCode::identity_unknown},
      {"fatal: unable to auto-detect email address (got 'root@vm.(none)')", ErrorCode::identity_unknown},
      {"fatal: empty ident name (for <a@b>) not allowed", ErrorCode::identity_unknown},
      {"nothing to commit, working tree clean", ErrorCode::none},
      {"fatal: something odd", ErrorCode::none},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(code_name(git_failure_code(text)), code_name(code)) << text;
  // A code given where the failure was made is kept.
  EXPECT_EQ(git_failure(Failure(ErrorCode::unavailable, "fatal: something odd")).code, ErrorCode::unavailable);
}

// The code reaches the page with the commit's failure: git itself says it
// knows no author.
TEST(GitFailures, ACommitWithoutAnIdentityAnswersItsCode) {
  GitSandbox sb;
  // Replaces the fixture's gitconfig, which names a user. useConfigOnly keeps git from guessing an
  // identity from the login and host name, so the commit also fails on machines where the guess
  // would work.
  sb.write("gitconfig", "[init]\n\tdefaultBranch = main\n[user]\n\tuseConfigOnly = true\n");
  // The GIT_ variables outrank the configuration, so one left over from the tester's shell would
  // let the commit through.
  for (const char* name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL"})
    sb.set_env(name, std::nullopt);
  // The staged file gives the commit something to do, so the missing identity is what stops it and
  // not an empty index.
  sb.sh("git init -q repo && cd repo && echo a > a && git add a");
  Dispatcher d;
  register_commands(d);
  const std::string repo = sb.path("repo").string();
  auto refused = testing::call_command(d, "git_commit", {{"cwd", repo}, {"message", "First"}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.code, ErrorCode::identity_unknown) << refused.text;
  // The identity is still missing here, yet a blank message must be answered as a bad argument.
  auto empty = testing::call_command(d, "git_commit", {{"cwd", repo}, {"message", " "}});
  EXPECT_EQ(empty.code, ErrorCode::invalid_argument) << empty.text;
}

// A git or shell that cannot start, or a folder that is gone, reaches the
// page with the start failure's code and the step's own sentence.
TEST(GitFailures, AStepThatCannotStartKeepsTheStartFailuresCode) {
  GitSandbox sb;
  // The folder named empty serves twice: as a PATH that holds no git and as a folder that is no
  // repository.
  sb.sh("git init -q repo && mkdir empty");
  const std::string repo = sb.path("repo").string();
  const std::string gone = sb.path("gone").string();
  Dispatcher d;
  register_commands(d);
  struct Case {
    const char* what;
    const char* command;
    std::string cwd;
    bool without_git;  // PATH holds no git
    ErrorCode code;
  } cases[] = {
      {"folder gone", "git_fetch", gone, false, ErrorCode::no_folder},
      {"no git", "git_fetch", repo, true, ErrorCode::not_installed},
      {"no git, commit", "git_commit", repo, true, ErrorCode::not_installed},
      {"not a repository", "git_pull", sb.path("empty").string(), false, ErrorCode::none},
  };
  // Read before the loop because the cases without git overwrite PATH. Each round sets it again,
  // so no case inherits the PATH of the one before.
  const std::string path = text::env_text("PATH").value_or("");
  for (const auto& c : cases) {
    sb.set_env("PATH", c.without_git ? sb.path("empty").string() : path);
    Json args = {{"cwd", c.cwd}};
    if (std::string_view(c.command) == "git_commit") args["message"] = "First";
    auto r = testing::call_command(d, c.command, args);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(code_name(r.code), code_name(c.code)) << c.what << ": " << r.text;
    // The sentence is the same in all four cases; only the code tells a missing folder or a
    // missing git from a folder that is simply no repository.
    EXPECT_EQ(r.text, "This folder is not a git repository.") << c.what;
  }
}

TEST(GitFailures, RunnersKeepTheStartFailuresCode) {
  GitSandbox sb;
  sb.sh("mkdir empty");
  const std::string gone = sb.path("gone").string();
  // The script true cannot fail by itself, so the error must come from starting in the missing
  // folder.
  EXPECT_EQ(run_git_shell(gone, "true").error().code, ErrorCode::no_folder);
  EXPECT_EQ(run_git(gone, {"status"}).error().code, ErrorCode::no_folder);
  // PATH changes only after the folder checks, so a missing git cannot be what made them fail. The
  // next call uses the sandbox root, which exists, so there the folder is not to blame.
  sb.set_env("PATH", sb.path("empty").string());
  auto no_git = run_git(sb.root.string(), {"status"});
  ASSERT_FALSE(no_git);
  EXPECT_EQ(no_git.error().code, ErrorCode::not_installed);
  EXPECT_TRUE(no_git.error().sentence.starts_with("git: ")) << no_git.error();
}

}  // namespace
}  // namespace ondrel::git

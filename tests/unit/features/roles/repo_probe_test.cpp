/*
 * Checks the two halves of finding out what repository a folder holds: a shell line that prints a
 * marker and the remotes, and a reader that turns this output into flags. The first tests pin each
 * half on fixed strings; the last runs the line in bash and feeds one real output to the reader.
 * Empty output is how a folder outside any repository shows itself.
 */
#include "features/roles/repo_probe.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/process.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {
namespace {

using namespace ondrel::roles;

TEST(RepoProbe, TheLine) {
  // The closing "; true" makes the line succeed even when cd or git fails, so a missing folder is
  // no error.
  EXPECT_EQ(git_repo_probe_line("~"),
            "cd \"$HOME\" 2>/dev/null && git rev-parse --git-dir >/dev/null 2>&1 && echo "
            "ONDREL_GIT_REPO && git remote -v 2>/dev/null; true");
  // A leading "~/" becomes "$HOME" outside the quotes, so the shell still expands it; "~x" stays a
  // literal name.
  EXPECT_TRUE(git_repo_probe_line("~/src/it's").starts_with("cd \"$HOME\"/'src/it'\\''s' 2>"));
  EXPECT_TRUE(git_repo_probe_line("~x").starts_with("cd '~x' 2>"));
  EXPECT_TRUE(git_repo_probe_line("").starts_with("cd '' 2>"));
}

TEST(RepoProbe, ForgeFlags) {
  EXPECT_FALSE(remote_forge_kinds(""));
  auto marker = remote_forge_kinds("ONDREL_GIT_REPO\n");
  ASSERT_TRUE(marker);
  EXPECT_TRUE(marker->repository);
  EXPECT_FALSE(marker->has_remote || marker->github || marker->gitlab);
  // Carriage returns, and spaces in place of the tab, must not hide a remote.
  auto both = remote_forge_kinds(
      "ONDREL_GIT_REPO\r\norigin\tgit@github.com:o/r.git (fetch)\r\norigin\tgit@github.com:o/r.git (push)\r\n"
      "upstream  https://gitlab.com/g/p.git (fetch)\r\n");
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->has_remote && both->github && both->gitlab);
  auto bb = remote_forge_kinds("ONDREL_GIT_REPO\norigin\thttps://bitbucket.org/o/r.git (fetch)\n");
  EXPECT_TRUE(bb->has_remote);
  EXPECT_FALSE(bb->github || bb->gitlab);
}

// The line run by bash in real folders: a repository with GitHub and GitLab
// remotes, a folder outside any repository, and one that does not exist.
TEST(RepoProbe, RunInRealFolders) {
  Sandbox sb;
  // Keeps a user's own git settings, such as address rewrites, out of the result.
  sb.set_env("GIT_CONFIG_GLOBAL", "/dev/null");
  const std::string repo = sb.mkdir("it's repo").string();
  ASSERT_EQ(std::system(("git init -q " + process::shell_quote(repo) + " && git -C " + process::shell_quote(repo) +
                         " remote add origin https://github.com/o/r.git && git -C " + process::shell_quote(repo) +
                         " remote add up git@gitlab.example.com:g/p.git")
                            .c_str()),
            0);
  auto run = [](const std::string& folder) {
    auto r = process::run(process::Command::argv("bash", {"-c", git_repo_probe_line(folder)}));
    EXPECT_TRUE(r && r->success());
    return r ? r->out : std::string();
  };
  auto flags = remote_forge_kinds(run(repo));
  ASSERT_TRUE(flags);
  // The second remote is at gitlab.example.com, so a self-hosted address counts as GitLab too.
  EXPECT_TRUE(flags->has_remote && flags->github && flags->gitlab);
  EXPECT_EQ(run(sb.mkdir("plain").string()), "");
  EXPECT_EQ(run(sb.path("missing").string()), "");
}

}  // namespace
}  // namespace ondrel::testing

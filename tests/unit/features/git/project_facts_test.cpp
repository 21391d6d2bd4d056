/*
 * Checks what project_git_facts reports about a folder: whether it is in a repository, which kinds
 * of remote it has and whether origin answers. flags turns a result into one string, so a single
 * comparison covers the five fields. The fixture clears the reachability cache before and after
 * each test, since a kept answer could otherwise decide a later one. Origins are a local socket
 * that stays silent and a repository on the SSH rig.
 */
#include "features/git/project_facts.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

#include "base/fd.hpp"
#include "base/login_env.hpp"
#include "git_fixture.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel::git {
namespace {

using testing::GitSandbox;
using Clock = std::chrono::steady_clock;

// "reachable" is the one word without a trailing space, so expected texts for unreachable origins
// end in a blank.
std::string flags(const ProjectGitFacts& f) {
  return std::string(f.is_repo ? "repo " : "") + (f.has_remote ? "remote " : "") + (f.has_gitlab ? "gitlab " : "") +
         (f.has_github ? "github " : "") + (f.reachable ? "reachable" : "");
}

class ProjectFacts : public ::testing::Test {
 protected:
  void SetUp() override { clear_reachability_cache(); }
  void TearDown() override { clear_reachability_cache(); }
  GitSandbox s;
};

TEST_F(ProjectFacts, FoldersOutsideRepositoriesAndRepositoriesWithoutRemotes) {
  s.sh("git init -q r && mkdir r/sub && touch file");
  EXPECT_EQ(flags(project_git_facts("")), "");
  EXPECT_EQ(flags(project_git_facts(s.path("file").string())), "");
  EXPECT_EQ(flags(project_git_facts(s.root.string())), "");
  EXPECT_EQ(flags(project_git_facts(s.path("r/sub").string())), "repo ");
}

TEST_F(ProjectFacts, SilentOriginReadsUnreachableAfterAboutFourSecondsAndIsKept) {
  // Accepts connections (the kernel does) and never says a word.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 16), 0);
  // The bind used port 0, which lets the kernel pick a free one; getsockname reads the choice back
  // for the URL.
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "ssh://git@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/r.git";
  s.sh("git init -q r && cd r && git remote add upstream git@github.com:o/r.git && git remote add origin " + url);

  const auto start = Clock::now();
  EXPECT_EQ(flags(project_git_facts(s.path("r").string())), "repo remote github ");
  const auto took = Clock::now() - start;
  // The lower bound proves the silent origin was really waited for. The repeat must take under 3
  // s, less than that wait, so it has to come from the cache.
  EXPECT_GE(took, std::chrono::milliseconds(3500));
  EXPECT_LT(took, std::chrono::seconds(30));

  const auto again = Clock::now();
  EXPECT_EQ(flags(project_git_facts(s.path("r").string())), "repo remote github ");
  EXPECT_LT(Clock::now() - again, std::chrono::seconds(3));
}

TEST_F(ProjectFacts, OriginOnTheSshRigAnswers) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  const std::string bare = rig->home() + "/" + rig->scratch() + "/facts.git";
  rig->host_bash("git init -q --bare " + bare);
  s.set_env("GIT_SSH_COMMAND", "ssh -F " + rig->config_file().string());
  reset_login_env_cache();
  // The "lab" host is a reserved example name that cannot answer: it supplies the gitlab flag, and
  // "reachable" comes from origin.
  s.sh(std::string("git init -q r && git -C r remote add origin ") + testing::SshRig::kAlias + ":" + bare +
       " && git -C r remote add lab https://gitlab.example.com/g/p.git");
  EXPECT_EQ(flags(project_git_facts(s.path("r").string())), "repo remote gitlab reachable");
}

}  // namespace
}  // namespace ondrel::git

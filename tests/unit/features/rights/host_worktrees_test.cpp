// Worker worktrees on an SSH host (the test server): the grant behind the
// folder check, the holder watched through the worker's session in the
// host's "cloud" multiplexer server, and the clear that ends it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "features/rights/holders.hpp"
#include "features/rights/worktree_grant.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel::rights {
namespace {

using testing::SshRig;

TEST(HostWorktrees, GrantsReadsAndClearsOnTheHost) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  static std::atomic<int> counter{0};
  const std::string name = "wt-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  const std::string rel = "~/" + rig->scratch() + "/" + name;
  const std::string abs = rig->home() + "/" + rig->scratch() + "/" + name;
  rig->host_bash(
      "export GIT_AUTHOR_NAME=T GIT_AUTHOR_EMAIL=t@example.invalid GIT_COMMITTER_NAME=T "
      "GIT_COMMITTER_EMAIL=t@example.invalid\nmkdir -p " +
      abs + " && cd " + abs +
      " && git init -q --bare -b main origin.git && git clone -q origin.git main 2>/dev/null && cd main && "
      "echo one > a && git add a && git commit -qm one && git push -q origin main 2>/dev/null && "
      "git remote set-head origin main && git config ondrel.baseBranch main");

  // Unique per run: the rig's multiplexer servers are shared by the tests.
  char hex[16];
  std::snprintf(hex, sizeof(hex), "%x", static_cast<unsigned>(::getpid()));
  const std::string id = "ab12-" + std::string(hex);
  const std::string tmux_session = "cloud-" + id;
  auto g = grant_worker_worktree(SshRig::kAlias, rel + "/main", "feat/work-ab12",
                                 worker_holder_record(SshRig::kAlias, id, std::string("Host worker")));
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->path, abs + "/main-wt/work-ab12");
  EXPECT_TRUE(g->created);

  // Nothing runs yet: a fresh holder is starting; its multiplexer session
  // makes it run.
  auto read = worktree_holder_answer(SshRig::kAlias, g->path, {});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["holder"]["tmux"], "cloud:" + tmux_session);
  EXPECT_EQ((*read)["holder"]["state"], "starting");
  EXPECT_EQ((*read)["refused"], "Host worker is starting; try again in up to 2 minutes.");
  rig->host_bash("tmux -L cloud new-session -d -s " + tmux_session + " sleep 600");
  read = worktree_holder_answer(SshRig::kAlias, g->path, {});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["holder"]["state"], "runs");
  EXPECT_TRUE((*read)["refused"].is_null());

  auto other = grant_worker_worktree(SshRig::kAlias, rel + "/main", "feat/work-ab12",
                                     worker_holder_record(SshRig::kAlias, "ef34", std::nullopt));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().sentence,
            "The worktree " + g->path +
                " is held by Host worker, which still runs there; a session writes only its own. Give "
                "this one another branch, or end Host worker first.");

  // Its own session takes it back, also once a tag bears the branch's name.
  rig->host_bash("git -C " + abs + "/main tag feat/work-ab12");
  auto again = grant_worker_worktree(SshRig::kAlias, rel + "/main", "feat/work-ab12",
                                     worker_holder_record(SshRig::kAlias, id, std::string("Host worker")));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->path, g->path);
  EXPECT_FALSE(again->created);
  read = worktree_holder_answer(SshRig::kAlias, g->path, {});
  ASSERT_TRUE(read) << read.error();

  ASSERT_TRUE(clear_worktree_holder(SshRig::kAlias, g->path, id, (*read)["holder"]["at"].get<std::string>(), {}));
  EXPECT_EQ(rig->host_bash("tmux -L cloud has-session -t =" + tmux_session + " 2>/dev/null && echo runs || echo ended"),
            "ended\n");
  auto gone = worktree_holder_answer(SshRig::kAlias, g->path, {});
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->is_null());

  // Folders outside the allowed ones are refused before and after links.
  EXPECT_EQ(grant_worker_worktree(SshRig::kAlias, "~", "feat/w", worker_holder_record(SshRig::kAlias, id, {}))
                .error()
                .sentence,
            std::string("~ is outside ~/src and ~/ondrel-orchestrator on ") + SshRig::kAlias +
                "; the app only works there.");
  EXPECT_EQ(worktree_holder_answer(SshRig::kAlias, "/etc", {}).error(), "invalid host or folder");
  rig->host_bash("ln -s /tmp " + abs + "/out");
  EXPECT_EQ(grant_worker_worktree(SshRig::kAlias, rel + "/out", "feat/w", worker_holder_record(SshRig::kAlias, id, {}))
                .error()
                .sentence,
            "The worktree would be outside ~/src and ~/ondrel-orchestrator on the host.");
  rig->host_bash("rm -rf " + abs);
}

// A link that drops before the host answers is no answer: the grant reads
// the output, not ssh's status.
TEST(HostWorktrees, AHostThatGivesNoAnswerGrantsNothing) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  const std::string nowhere = "ondrel-nowhere.invalid";
  auto grant = grant_worker_worktree(nowhere, "~/src/x", "feat/w", worker_holder_record(nowhere, "ab", {}));
  ASSERT_FALSE(grant);
  EXPECT_EQ(grant.error().sentence, "The worker's worktree could not be made (no answer).");
}

}  // namespace
}  // namespace ondrel::rights

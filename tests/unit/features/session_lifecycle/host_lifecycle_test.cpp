// The lifecycle scripts on an SSH host (the test server): a session's
// worktree under ~/src cleaned up, its merge state read and a worker's
// worktree closed, and a folder that leads out of the allowed folders
// stopped by the realpath prelude.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "features/session_lifecycle/cleanup.hpp"
#include "features/session_lifecycle/host_scripts.hpp"
#include "features/session_lifecycle/rework.hpp"
#include "features/session_lifecycle/worktree_scripts.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel::lifecycle {
namespace {

using testing::SshRig;

constexpr const char* kIdentity =
    "export GIT_AUTHOR_NAME=T GIT_AUTHOR_EMAIL=t@example.invalid GIT_COMMITTER_NAME=T "
    "GIT_COMMITTER_EMAIL=t@example.invalid\n";

// ~/<scratch>/lc-<n>: origin.git, main (cloned) and the worktree wt on
// branch feat held by session s1.
struct HostProject {
  explicit HostProject(SshRig* rig) : rig(rig) {
    static std::atomic<int> counter{0};
    name = "lc-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    rel = "~/" + rig->scratch() + "/" + name;
    abs = rig->home() + "/" + rig->scratch() + "/" + name;
    bash("mkdir -p " + abs + " && cd " + abs +
         " && git init -q --bare -b main origin.git && git clone -q origin.git main 2>/dev/null && cd main && "
         "echo one > a && git add a && git commit -qm one && git push -q origin main 2>/dev/null && "
         "git remote set-head origin main && git worktree add -q -b feat ../wt && cd ../wt && "
         "printf 'session=s1\\nmade=%s\\n' \"$(git rev-parse HEAD)\" > \"$(git rev-parse --git-dir)/ondrel-holder\"");
  }
  ~HostProject() { bash("rm -rf " + abs); }
  std::string bash(const std::string& script) const { return rig->host_bash(std::string(kIdentity) + script); }
  SshRig* rig;
  std::string name, rel, abs;
};

TEST(HostLifecycle, CleansUpAndClosesWorktreesOnTheHost) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  HostProject p(rig);
  EXPECT_EQ(*session_merged(p.rel + "/wt", SshRig::kAlias, "s1"), "unmoved");

  CleanupRequest r;
  r.host = SshRig::kAlias;
  r.folder = p.rel + "/wt";
  r.session_id = "s1";
  r.worktree = r.ports = true;
  r.own = {1234};
  auto out = cleanup_session_worktree(r);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->removed) << out->kept;
  EXPECT_EQ(out->branch, "feat");
  EXPECT_EQ(out->ports_note, "it ran on a host");
  EXPECT_EQ(out->main, p.abs + "/main");
  EXPECT_EQ(p.bash("[ -e " + p.abs + "/wt ] && echo there || echo gone"), "gone\n");

  // Made again from the recorded tip, then closed with unmerged work.
  ReworkRequest back{SshRig::kAlias, p.rel + "/wt", "s1", p.abs + "/main", "feat", out->tip, out->made};
  auto made = session_rework(back);
  ASSERT_TRUE(made) << made.error();
  p.bash("cd " + p.abs + "/wt && echo b > b && git add b && git commit -qm b");
  auto closed = close_worktree(p.rel + "/wt", SshRig::kAlias, "s1", rig->data_dir());
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(closed->kept, "1 commit(s) on feat are not merged into origin/HEAD");
  auto released = release_worktree(p.rel + "/wt", SshRig::kAlias, "s1", true, rig->data_dir());
  ASSERT_TRUE(released);
  EXPECT_FALSE(*released);  // its holder went with the close
}

TEST(HostLifecycle, AFolderLinkedOutOfTheAllowedFoldersIsStopped) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  HostProject p(rig);
  p.bash("mkdir -p ~/outside && ln -sfn ~/outside " + p.abs + "/out");
  Place place{SshRig::kAlias, p.rel + "/out/x"};
  auto answer = run_place_script(place, "echo @@ran\n", std::chrono::seconds(60));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "@@jail\n" + rig->home() + "/outside/x\n");
  EXPECT_EQ(*session_merged(p.rel + "/out", SshRig::kAlias, "s1"), "unknown");
  // The stopped folder is named back; a name holding the release's word drops nothing.
  auto released = release_worktree(p.rel + "/out/@@dropped", SshRig::kAlias, "s1", true, rig->data_dir());
  ASSERT_TRUE(released) << released.error();
  EXPECT_FALSE(*released);

  EXPECT_EQ(session_merged("~/elsewhere/x", SshRig::kAlias, "s1").error(), kInvalidPlace);
  EXPECT_EQ(session_merged(p.rel, std::string(129, 'h'), "s1").error(), kInvalidPlace);
  EXPECT_EQ(session_merged(p.rel, "-oProxyCommand=x", "s1").error(), kInvalidPlace);
  EXPECT_EQ(session_merged(p.rel, "a b", "s1").error(), kInvalidPlace);
}

}  // namespace
}  // namespace ondrel::lifecycle

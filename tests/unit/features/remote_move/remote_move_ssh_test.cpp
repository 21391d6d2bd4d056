// The move's commands against the ssh test server: a bare origin and a
// clone on the host, a clone here; the scripts run through the real ssh
// client and this computer's login shell.
#include <gtest/gtest.h>

#include <atomic>

#include "base/login_env.hpp"
#include "base/process.hpp"
#include "features/remote_move/move.hpp"
#include "features/remote_move/move_back.hpp"
#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel {
namespace {

using testing::SshRig;

// Host scripts run with these exports in front, because git refuses to commit without an identity.
// The closing newline keeps the exports on a line apart from the script that follows.
const char* kIdentity =
    "export GIT_AUTHOR_NAME=T GIT_AUTHOR_EMAIL=t@example.invalid GIT_COMMITTER_NAME=T "
    "GIT_COMMITTER_EMAIL=t@example.invalid\n";

// Sets up a bare origin, a clone of it on the host and a clone in the sandbox, then runs scripts
// in either place. It borrows the rig, which must outlive it.
class RigWorld {
 public:
  // The steps depend on their order: the git and Claude settings are in the environment before any
  // local command runs, and the base commit is pushed before the local clone is made. Cloned
  // earlier, the local copy would hold no README and no main to build on.
  explicit RigWorld(SshRig* rig) : rig_(rig) {
    static std::atomic<int> counter{0};
    const std::string name = "move-" + std::to_string(++counter);
    box.write("gitconfig", "[safe]\n\tdirectory = *\n[user]\n\tname = T\n\temail = t@example.invalid\n");
    box.set_env("GIT_CONFIG_GLOBAL", (box.root / "gitconfig").string());
    box.set_env("CLAUDE_CONFIG_DIR", (box.root / "claude").string());
    // Drops a login environment cached before the variables above were set; the destructor drops
    // the one cached during the test.
    reset_login_env_cache();
    // The counter separates worlds within one process, and the process id separates test processes
    // that share the host's home.
    origin = rig->home() + "/origin-" + name + "-" + std::to_string(::getpid()) + ".git";
    // The same host folder in two spellings: requests are given the "~/" form, and the preflight
    // must answer with the absolute one.
    rcwd = "~/" + rig->scratch() + "/" + name;
    there = rig->home() + "/" + rig->scratch() + "/" + name;
    rig->host_bash(std::string(kIdentity) + "rm -rf " + origin + " && git init -q --bare --shared=0777 -b main " +
                   origin + " && git clone -q " + origin + " " + there + " 2>/dev/null && cd " + there +
                   " && echo hi > README && git add README && git commit -qm base && git push -q origin main");
    here = box.root.string() + "/app";
    // The origin is named by a plain path, so this works because the rig's home is on this
    // computer's file system.
    local("git clone -q " + origin + " " + here);
  }
  ~RigWorld() { reset_login_env_cache(); }
  // Because of "set -e" the script stops at its first failing command.
  std::string host(const std::string& script) const {
    return rig_->host_bash(std::string(kIdentity) + "set -e\ncd " + there + "\n" + script);
  }
  // A failure is recorded with the script and its error text, but the test goes on and gets an
  // empty string.
  std::string local(const std::string& script) const {
    auto run = process::run(process::Command::argv("/bin/bash", {"-c", "set -e\n" + script}).in(box.root.string()));
    EXPECT_TRUE(run && run->success()) << script << "\n" << (run ? run->err : run.error());
    return run ? run->out : std::string();
  }
  // Claude's folder name is the working folder with every character but letters and digits turned
  // into a dash: "/tmp/a.b/app" becomes "-tmp-a-b-app". The cast matters because isalnum is
  // undefined for negative char values.
  std::string transcript_here(const std::string& id) const {
    std::string name = here;
    for (char& c : name)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    return box.root.string() + "/claude/projects/" + name + "/" + id + ".jsonl";
  }
  std::string transcript_there(const std::string& id) const {
    std::string name = there;
    for (char& c : name)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    return rig_->home() + "/.claude/projects/" + name + "/" + id + ".jsonl";
  }

  testing::Sandbox box;
  std::string origin, rcwd, there, here;

 private:
  SshRig* rig_;
};

TEST(RemoteMoveOverSsh, ThereAndBackAgain) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  RigWorld w(rig);
  // Ten characters and a newline: these are the 11 bytes that the later transcript counts refer
  // to.
  testing::write_text(w.transcript_here("ab12"), "{\"turn\":1}\n");
  // Leaves each state a move has to carry: a commit not yet pushed (c.txt), a staged and then a
  // further unstaged edit of README, and an untracked file.
  w.local("cd " + w.here +
          " && echo c > c.txt && git add c.txt && git commit -qm local && echo work >> README && "
          "git add README && echo more >> README && echo n > new.txt");
  const move::MoveRequest req{SshRig::kAlias, w.here, w.rcwd, false, {{w.here, w.rcwd, "ab12"}}};

  auto pre = move::remote_move_preflight(req);
  ASSERT_TRUE(pre) << pre.error();
  EXPECT_EQ(pre->rcwd, w.there);
  EXPECT_TRUE(pre->repo);
  EXPECT_TRUE(pre->behind);
  // c.txt is absent because it is committed; it travels with the push instead.
  EXPECT_EQ(pre->changed, (std::vector<std::string>{"README", "new.txt"}));
  EXPECT_EQ(pre->transcripts[0]["plan"], "new");
  EXPECT_FALSE(pre->blocked) << *pre->blocked;

  auto moved = move::remote_move_group(req);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(moved->pushed);
  EXPECT_TRUE(moved->fast_forward);
  EXPECT_TRUE(moved->applied);
  EXPECT_EQ(moved->transcript_bytes, 11u);
  EXPECT_EQ(rig->host_bash("cat " + w.transcript_there("ab12")), "{\"turn\":1}\n");
  // "MM" shows that the staged and unstaged edits of README arrived as two separate layers, not
  // merged into one.
  EXPECT_EQ(w.host("git status --porcelain"), "MM README\n?? new.txt\n");

  // The session works on the host and comes back.
  rig->host_bash("echo '{\"turn\":2}' >> " + w.transcript_there("ab12"));
  w.host("echo host >> c.txt");
  // The folders are in the opposite order to MoveRequest: the host's first, then this computer's.
  const move::BackRequest back{SshRig::kAlias, w.rcwd, w.here, "ab12"};
  auto bpre = move::remote_move_back_preflight(back);
  ASSERT_TRUE(bpre) << bpre.error();
  // The host's file now has 22 bytes and its first 11 equal the local copy, so just the tail from
  // offset 11 has to come over.
  EXPECT_EQ(plan_json(*bpre->transcript).dump(), R"({"plan":"append","from":11,"bytes":11})");
  // This computer still holds its own copy of the work: it must be clean.
  EXPECT_EQ(bpre->blocked,
            "this computer's " + w.here + " has uncommitted changes of its own. Commit or discard them there first.");
  // Removes the tracked edits and new.txt but keeps the local commit, so both sides still share
  // the same history.
  w.local("cd " + w.here + " && git reset -q --hard && git clean -qfd");
  auto home = move::remote_move_back(back);
  ASSERT_TRUE(home) << home.error();
  EXPECT_EQ(home->transcript_bytes, 11u);
  EXPECT_TRUE(home->applied);
  EXPECT_EQ(testing::read_text(w.transcript_here("ab12")), "{\"turn\":1}\n{\"turn\":2}\n");
  EXPECT_EQ(w.local("cd " + w.here + " && git status --porcelain"), "MM README\n M c.txt\n?? new.txt\n");

  // Host folders outside the work folders are refused before anything runs.
  auto outside = move::remote_move_preflight({SshRig::kAlias, w.here, "/etc", false, {}});
  EXPECT_EQ(outside.error(), "/etc is outside ~/src and ~/ondrel-orchestrator on rig; the app only works there.");
}

}  // namespace
}  // namespace ondrel

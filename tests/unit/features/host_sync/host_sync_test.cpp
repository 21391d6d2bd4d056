// Host sync against the ssh test server: a bare origin on the host, a clone
// with worktrees there and a clone on this computer. The tick, the
// background loop's scans and pushes, freshen and bring run for real.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/login_env.hpp"
#include "features/host_sync/bring.hpp"
#include "features/host_sync/loop.hpp"
#include "features/host_sync/tick.hpp"
#include "support/eventually.hpp"
#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::SshRig;

const char* kIdentity =
    "export GIT_AUTHOR_NAME=T GIT_AUTHOR_EMAIL=t@example.invalid GIT_COMMITTER_NAME=T "
    "GIT_COMMITTER_EMAIL=t@example.invalid\n";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// origin-<n>.git and ~/<scratch>/proj-<n> on the host (main with one
// commit), and a clone of the origin in a sandbox here.
class SyncWorld {
 public:
  explicit SyncWorld(SshRig* rig) : rig_(rig) {
    static std::atomic<int> counter{0};
    name_ = "proj-" + std::to_string(++counter);
    box_.write("gitconfig", "[safe]\n\tdirectory = *\n[user]\n\tname = T\n\temail = t@example.invalid\n");
    global_.set("GIT_CONFIG_GLOBAL", (box_.root / "gitconfig").string());
    // Scripts here run in the login environment, which must see this git
    // configuration (the move pushes to the host's origin, another user's).
    reset_login_env_cache();
    origin = rig->home() + "/origin-" + name_ + "-" + std::to_string(::getpid()) + ".git";
    remote_root = "~/" + rig->scratch() + "/" + name_;
    host_abs = rig->home() + "/" + rig->scratch() + "/" + name_;
    rig->host_bash(std::string(kIdentity) + "rm -rf " + origin + " && git init -q --bare --shared=0777 -b main " +
                   origin + " && git clone -q " + origin + " " + host_abs + " 2>/dev/null && cd " + host_abs +
                   " && echo hi > README && git add README && git commit -qm base && git push -q origin main");
    mac = fs::weakly_canonical(box_.root).string() + "/mac";
    local("git clone -q " + origin + " " + mac);
    reset_host_sync_state();
  }
  ~SyncWorld() {
    reset_login_env_cache();
    remember_sync_targets({});
    set_host_sync_pause(std::chrono::milliseconds(50));
  }
  // On the host, in the host clone.
  std::string host(const std::string& script) const {
    return rig_->host_bash(std::string(kIdentity) + "set -e\ncd " + host_abs + "\n" + script);
  }
  // On this computer, in this computer's clone.
  std::string local(const std::string& script) const {
    auto run = process::run(process::Command::argv("/bin/bash", {"-c", "set -e\n" + script}).in(box_.root.string()));
    EXPECT_TRUE(run && run->success()) << script << "\n" << (run ? run->err : run.error());
    return run ? run->out : std::string();
  }
  std::string at_mac(const std::string& script) const { return local("cd " + mac + "\n" + script); }
  Target target() const { return {SshRig::kAlias, "Rig", mac, remote_root}; }
  std::string sibling(const std::string& suffix) const { return host_abs + "-" + suffix; }

  std::string origin, remote_root, host_abs, mac;

 private:
  SshRig* rig_;
  testing::Sandbox box_;
  testing::EnvGuard global_;
  std::string name_;
};

const Drift* find(const SyncResult& r, DriftKind kind) {
  for (const auto& d : r.drift)
    if (d.kind == kind) return &d;
  return nullptr;
}

TEST(HostSync, TickMovesWhatIsSafeAndWordsTheRest) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  SyncWorld w(rig);
  set_host_sync_pause(std::chrono::minutes(30));  // the tick's own scan does the work here
  // feat/a: a host commit origin lacks (pushed); feat/c: the same, but the
  // origin's hook refuses it; feat/b: host and origin both moved on.
  w.host("git worktree add -q " + w.sibling("a") + " -b feat/a && cd " + w.sibling("a") +
         " && echo a > a && git add a && git commit -qm a\n"
         "cd " +
         w.host_abs + " && git worktree add -q " + w.sibling("c") + " -b feat/c && cd " + w.sibling("c") +
         " && echo c > c && git add c && git commit -qm c\n"
         "cd " +
         w.host_abs + " && git worktree add -q " + w.sibling("b") + " -b feat/b && cd " + w.sibling("b") +
         " && echo host > b && git add b && git commit -qm host-b\n");
  w.at_mac(
      "git checkout -q -b feat/b && echo origin > b && git add b && git commit -qm origin-b && "
      "git push -q origin feat/b && git checkout -q main && git branch -q -D feat/b");
  rig->host_bash(
      "printf '#!/bin/sh\\nwhile read o n r; do [ \"$r\" = refs/heads/feat/c ] && "
      "{ echo \"feat/c is frozen\" >&2; exit 1; }; done; exit 0\\n' > " +
      w.origin + "/hooks/pre-receive && chmod +x " + w.origin + "/hooks/pre-receive");
  // origin's main moves on from the host; this computer's main is behind.
  w.host("echo two >> README && git commit -qam two && git push -q origin main");
  // A worktree here with commits and no copy on the host.
  w.at_mac(
      "git worktree add -q ../mac-m -b feat/m && cd ../mac-m && echo m > m && git add m && "
      "git commit -qm m1 && echo mm >> m && git commit -qam m2");

  auto r = host_sync_tick_run({w.target(), {"-bad", "x", w.mac, w.remote_root}}, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(host_sync_loop_running());
  EXPECT_EQ(r->fast_forwarded, std::vector<std::string>{"main"});
  EXPECT_EQ(trimmed(w.at_mac("git rev-parse HEAD")), trimmed(w.host("git rev-parse HEAD")));
  EXPECT_EQ(r->pushed, std::vector<std::string>{"feat/a"});
  EXPECT_EQ(trimmed(w.host("git rev-parse feat/a")),
            trimmed(rig->host_bash("git -C " + w.origin + " rev-parse feat/a")));
  std::vector<std::pair<std::string, std::string>> mirrors = {
      {w.mac, w.mac}, {w.mac, fs::path(w.mac).parent_path().string() + "/mac-m"}};
  EXPECT_EQ(r->mirrors, mirrors);

  ASSERT_EQ(r->drift.size(), 3u) << sync_result_json(*r).dump(1);
  const Drift* refused = find(*r, DriftKind::PushFailed);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text, "Rig could not push feat/c to origin.");
  EXPECT_EQ(refused->path, w.sibling("c"));
  EXPECT_EQ(refused->host_path, w.sibling("c"));
  EXPECT_EQ(refused->commits, 1u);
  EXPECT_NE(refused->blocked.value_or("").find("pre-receive hook declined"), std::string::npos) << *refused->blocked;
  const Drift* diverged = find(*r, DriftKind::Diverged);
  ASSERT_TRUE(diverged);
  EXPECT_EQ(diverged->text, "Rig's feat/b and origin's feat/b both have commits of their own.");
  EXPECT_EQ(diverged->blocked, "Merge origin's feat/b on Rig; nothing is ever force-pushed.");
  EXPECT_EQ(diverged->path, w.sibling("b"));
  const Drift* leftover = find(*r, DriftKind::MacBlocked);
  ASSERT_TRUE(leftover);
  EXPECT_EQ(leftover->text, "1 old worktree on this computer never moved to the host");
  EXPECT_EQ(leftover->path, w.mac);
  EXPECT_EQ(drift_json(*leftover)["host_path"], nullptr);
  EXPECT_EQ(drift_json(*leftover)["branch"], "");

  // A second tick reads the recent scan: the refusal is still told, and
  // nothing is pushed twice.
  auto again = host_sync_tick_run({w.target()}, false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->fast_forwarded.empty());
  EXPECT_EQ(again->pushed, std::vector<std::string>{"feat/a"});
  EXPECT_TRUE(find(*again, DriftKind::PushFailed));
}

TEST(HostSync, LoopStartsOnceAndEndsWithoutTargets) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  SyncWorld w(rig);
  set_host_sync_pause(std::chrono::milliseconds(50));
  auto wait_for = [](bool running) {
    return ondrel::testing::eventually([&] { return host_sync_loop_running() == running; }, std::chrono::seconds(30),
                                       std::chrono::milliseconds(50));
  };
  wait_for(false);
  w.host("git worktree add -q " + w.sibling("l") + " -b feat/l && cd " + w.sibling("l") +
         " && echo l > l && git add l && git commit -qm l");
  remember_sync_targets({w.target()});
  EXPECT_TRUE(host_sync_loop_running());
  // The loop's own full scan pushes the host's commits.
  std::string pushed;
  ondrel::testing::eventually(
      [&] {
        pushed = trimmed(rig->host_bash("git -C " + w.origin + " rev-parse -q --verify feat/l || true"));
        return !pushed.empty();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(50));
  EXPECT_EQ(pushed, trimmed(w.host("git rev-parse feat/l")));
  remember_sync_targets({});
  EXPECT_TRUE(wait_for(false));
  remember_sync_targets({w.target()});
  EXPECT_TRUE(host_sync_loop_running());
  remember_sync_targets({});
  EXPECT_TRUE(wait_for(false));
}

TEST(HostSync, FreshenBringsTheHostCopyUpToOrigin) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  SyncWorld w(rig);
  w.at_mac(
      "echo 1 >> README && git commit -qam one && echo 2 >> README && git commit -qam two && git push -q origin main");
  EXPECT_EQ(host_sync_freshen_task(SshRig::kAlias, w.remote_root), "fast-forwarded 2 commit(s)");
  EXPECT_EQ(host_sync_freshen_task(SshRig::kAlias, w.remote_root), "nothing");

  // A file origin adds that lies untracked in the host copy is never
  // overwritten.
  w.host("echo mine > new.txt");
  w.at_mac("echo theirs > new.txt && git add new.txt && git commit -qm new && git push -q origin main");
  EXPECT_EQ(host_sync_freshen_task(SshRig::kAlias, w.remote_root), "dirty");
  w.host("echo new.txt >> .git/info/exclude");
  EXPECT_EQ(host_sync_freshen_task(SshRig::kAlias, w.remote_root), "kept: a local new.txt that origin adds");
  EXPECT_EQ(trimmed(w.host("cat new.txt")), "mine");

  EXPECT_EQ(host_sync_freshen_task("-oProxyCommand=x", w.remote_root).error(), "invalid folder");
  EXPECT_EQ(host_sync_freshen_task(SshRig::kAlias, "/etc").error(), "invalid folder");
  // Bring checks its folders; the alias is left to the host's runner.
  EXPECT_EQ(host_sync_bring_task("-oProxyCommand=x", "Rig", "/tmp/x", w.remote_root).error(), "invalid host");
  EXPECT_EQ(host_sync_bring_task(SshRig::kAlias, "Rig", "tmp/x", w.remote_root).error(), "invalid folder");
  auto missing = host_sync_freshen_task(SshRig::kAlias, w.remote_root + "-nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("the worktrees could not be read (")) << missing.error();
  w.host("ln -sfn /tmp " + w.sibling("out"));
  EXPECT_EQ(host_sync_freshen_task(SshRig::kAlias, w.remote_root + "-out").error(),
            w.remote_root + "-out is outside ~/src and ~/ondrel-orchestrator on the host.");
}

TEST(HostSync, BringTogether) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  SyncWorld w(rig);
  const std::string host_x = w.remote_root + "-x";
  const std::string mac_x = fs::path(w.mac).parent_path().string() + "/mac-x";
  w.host("git worktree add -q " + w.sibling("x") + " -b feat/x && cd " + w.sibling("x") +
         " && echo x > x && git add x && git commit -qm x && git push -q origin feat/x && echo y >> x && git commit "
         "-qam y");
  w.at_mac("git fetch -q origin && git worktree add -q " + mac_x + " feat/x");

  // A commit here between the reading and the fast-forward: nothing moves.
  BringRoads roads{
      .mac =
          [&](const std::string& s, std::optional<std::string> in, Limit l) {
            if (s.find("merge -q --ff-only") != std::string::npos)
              w.local("cd " + mac_x + " && git commit -q --allow-empty -m meanwhile");
            return run_local_shell(s, std::move(in), l);
          },
      .host = [](const std::string& s, std::optional<std::string> in,
                 Limit l) { return run_host_shell(SshRig::kAlias, s, std::move(in), l); },
      .fetch_host_branch =
          [&](const std::string& branch) { return fetch_host_branch(SshRig::kAlias, mac_x, w.sibling("x"), branch); },
      .move = nullptr,
  };
  EXPECT_EQ(host_sync_bring_run("Rig", mac_x, w.sibling("x"), roads).error(),
            "This computer's copy did not reach Rig's commit ().");
  w.local("cd " + mac_x + " && git reset -q --hard HEAD~1");

  // The host has new commits and this computer's copy is clean: they come
  // here through refs/cloud-sync/feat/x.
  std::string host_head = trimmed(w.host("git -C " + w.sibling("x") + " rev-parse HEAD"));
  auto brought = host_sync_bring_task(SshRig::kAlias, "Rig", mac_x, host_x);
  ASSERT_TRUE(brought) << brought.error();
  EXPECT_EQ(*brought, "This computer's feat/x is at Rig's commit " + host_head.substr(0, 10) + ".");
  EXPECT_EQ(trimmed(w.at_mac("git rev-parse refs/cloud-sync/feat/x")), host_head);
  EXPECT_EQ(trimmed(w.local("git -C " + mac_x + " rev-parse HEAD")), host_head);
  EXPECT_EQ(host_sync_bring_task(SshRig::kAlias, "Rig", mac_x, host_x), "Both copies are at the same commit.");

  EXPECT_EQ(host_sync_bring_task(SshRig::kAlias, "Rig", w.mac, host_x).error(),
            "Rig's copy is on feat/x and this computer's on main.");
  w.at_mac("echo here >> README && git commit -qam here");
  EXPECT_EQ(host_sync_bring_task(SshRig::kAlias, "Rig", w.mac, w.remote_root).error(),
            "main is pushed by the lead only; merge this computer's commits on Rig.");
  // Commits and uncommitted work only here move to the host (pushed to
  // origin on the way); the answer names the copy's fingerprints.
  w.local("cd " + mac_x + " && echo z >> x && git commit -qam z && echo w > wip");
  auto moved = host_sync_bring_task(SshRig::kAlias, "Rig", mac_x, host_x);
  ASSERT_TRUE(moved) << moved.error();
  std::string mac_head = trimmed(w.local("git -C " + mac_x + " rev-parse HEAD"));
  EXPECT_TRUE(moved->starts_with("Rig has this computer's work on feat/x now (" + mac_head.substr(0, 10) + " "))
      << *moved;
  EXPECT_EQ(trimmed(w.host("git -C " + w.sibling("x") + " rev-parse HEAD")), mac_head);
  EXPECT_EQ(trimmed(w.host("cat " + w.sibling("x") + "/wip")), "w");
  EXPECT_EQ(trimmed(rig->host_bash("git -C " + w.origin + " rev-parse feat/x")), mac_head);
  // Both at one commit with the same uncommitted files: the move finds
  // nothing to carry and names the same copy; the tick tells no difference.
  EXPECT_EQ(host_sync_bring_task(SshRig::kAlias, "Rig", mac_x, host_x), *moved);
  auto tick = host_sync_tick_run({w.target()}, false);
  ASSERT_TRUE(tick) << tick.error();
  for (const auto& d : tick->drift) EXPECT_NE(d.path, mac_x) << d.text;
  // One more uncommitted line here makes it a difference again.
  w.local("cd " + mac_x + " && echo more >> wip");
  reset_host_sync_state();
  tick = host_sync_tick_run({w.target()}, false);
  ASSERT_TRUE(tick) << tick.error();
  const Drift* changes = find(*tick, DriftKind::MacChanges);
  ASSERT_TRUE(changes) << sync_result_json(*tick).dump(1);
  EXPECT_EQ(changes->path, mac_x);
  EXPECT_EQ(host_sync_bring_task(SshRig::kAlias, "Rig", "relative/path", host_x).error(), "invalid folder");
}

}  // namespace
}  // namespace ondrel

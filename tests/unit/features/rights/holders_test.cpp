#include "features/rights/holders.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

#include "../session_lifecycle/lifecycle_fixture.hpp"
#include "features/attach/session_identity.hpp"
#include "features/rights/worktree_grant.hpp"
#include "features/rights/worktree_shell.hpp"
#include "features/session_lifecycle/host_scripts.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel::testing {
namespace {

using namespace ondrel::rights;

bool alive_123(uint32_t pid) { return pid == 123; }

TEST(HolderStatus, SaysWhyAHolderBlocks) {
  const std::string me = "box:" + std::to_string(::getpid());
  const std::string own_pid = std::to_string(::getpid());
  struct Case {
    HolderInfo h;
    bool here;
    std::optional<std::string> text;
  };
  auto holder = [](std::string name, std::string app, std::string pid, std::string tmux, std::string state) {
    HolderInfo h;
    h.name = std::move(name);
    h.app = std::move(app);
    h.pid = std::move(pid);
    h.tmux = std::move(tmux);
    h.state = std::move(state);
    return h;
  };
  const std::vector<Case> cases{
      {holder("Ada", "other:1", "", "", "stale"), true,
       "Ada still runs in this app; close it there to give the worktree back."},
      {holder("", "other:1", "", "", "starting"), false, "That session is starting; try again in up to 2 minutes."},
      {holder("Ada", "other:1", "", "", "stale"), false, "Ada belongs to the app on other; clear it there."},
      {holder("Ada", "box:+123", "", "", "stale"), false,
       "Ada belongs to another copy of Ondrel Code that still runs on this machine (process 123); close it there."},
      {holder("Ada", "box:abc", "", "", "stale"), false, std::nullopt},
      {holder("Ada", "box:", "", "", "stale"), false, std::nullopt},
      {holder("Ada", "box:124", "", "", "stale"), false, std::nullopt},
      {holder("Ada", me, "77", "", "runs"), false, "Ada's process 77 still runs; close it first."},
      {holder("Ada", me, "77", "cloud:cloud-1", "runs"), false, std::nullopt},
      // Granted by this very application and not live here: may be cleared.
      {holder("Ada", me, own_pid, "", "runs"), false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(holder_status_text(c.h, me, c.here, &alive_123), c.text) << c.h.name << " " << c.h.app;
}

// The host part of the application's identity: the hostname file when it
// names something, else HOSTNAME whenever it is set (empty too), else "mac".
TEST(HolderStatus, HostNameOfTheIdentity) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt file, env;
    std::string want;
  } cases[] = {
      {" box\n", "other", "box"}, {" \n", "other", "other"},     {std::nullopt, "other", "other"},    {"", "", ""},
      {std::nullopt, "", ""},     {"\t\n", std::nullopt, "mac"}, {std::nullopt, std::nullopt, "mac"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app_host_name(c.file, c.env), c.want) << c.file.value_or("(none)") << "|" << c.env.value_or("(unset)");
}

TEST(HolderStatus, ProcessLookups) {
  EXPECT_TRUE(pid_alive(static_cast<uint32_t>(::getpid())));
  EXPECT_FALSE(pid_alive(999999999));
  auto here = new_holder_info(
      "s\x01"
      "1",
      "A\nB");
  EXPECT_EQ(here.session, "s1");
  EXPECT_EQ(here.name, "AB");
  EXPECT_EQ(here.pid, std::to_string(::getpid()));
  EXPECT_EQ(here.tmux, "");
  auto host = worker_holder_record(std::string("build-1"), "ab-12", std::nullopt);
  EXPECT_EQ(host.name, "another session");
  EXPECT_EQ(host.pid, "");
  EXPECT_EQ(host.tmux, "cloud:cloud-ab-12");
  EXPECT_EQ(host.app, app_instance_label());
  // Without a given name, the session's own stored name.
  set_session_name("ab-13", "Fix the parser");
  EXPECT_EQ(worker_holder_record(std::nullopt, "ab-13", std::nullopt).name, "Fix the parser");
  // A name the caller gives is the holder's, even an empty one.
  EXPECT_EQ(worker_holder_record(std::nullopt, "ab-13", std::string("Other")).name, "Other");
  EXPECT_EQ(worker_holder_record(std::nullopt, "ab-13", std::string()).name, "");
}

TEST(HolderAnswer, ReadsTheScriptsAnswer) {
  auto none = parse_holder_answer("@@none\nlock=busy\n");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto h = parse_holder_answer("@@holder\nname=Ada\napp=a:1\npid=\ntmux=cloud:cloud-x\nat=5\nstate=runs\nlock=stale\n");
  ASSERT_TRUE(h && *h);
  EXPECT_EQ(
      holder_json(**h).dump(),
      R"({"session":"","name":"Ada","app":"a:1","pid":"","tmux":"cloud:cloud-x","at":"5","state":"runs","lock":"stale"})");
  // A line is split at its first "=", unknown keys are passed over, and the
  // first line without "=" ends the record.
  auto cut = parse_holder_answer("  @@holder \nname=a=b\nnames=x\nsession=s1\nstray words\nstate=runs\n");
  ASSERT_TRUE(cut && *cut);
  EXPECT_EQ((*cut)->name, "a=b");
  EXPECT_EQ((*cut)->session, "s1");
  EXPECT_EQ((*cut)->state, "");  // the line after the stray one is not read
  auto spaced = parse_holder_answer("@@holder\r\nname= Ada \r\n");
  ASSERT_TRUE(spaced && *spaced);
  EXPECT_EQ((*spaced)->name, " Ada ");  // a value keeps its blanks
  EXPECT_EQ(parse_holder_answer("@@err\n/x is not a git worktree\n").error(), "/x is not a git worktree");
  EXPECT_EQ(parse_holder_answer("@@err\n").error(), "The worktree's holder could not be read.");
  EXPECT_EQ(parse_holder_answer("").error(), "The worktree's holder could not be read (no answer).");
  EXPECT_EQ(parse_holder_answer("@@jail\n/etc\n").error(),
            "That folder is outside ~/src and ~/ondrel-orchestrator on the host.");
}

class HolderFileTest : public ::testing::Test, public LifecycleProject {
 protected:
  HolderFileTest() {
    set_env("TMUX_TMPDIR", root.string());
    auto g = grant_worker_worktree(std::nullopt, main_dir(), "feat/work-aa11", new_holder_info("s1", "Ada"));
    EXPECT_TRUE(g) << g.error();
    if (g) wt_dir = g->path;
  }
  ~HolderFileTest() override {  // our own TMUX_TMPDIR
    sh("for s in cloud side; do tmux -L $s kill-server 2>/dev/null || true; done");
  }
  std::string file() const {
    return std::string(
               text::trim(sh("cd '" + wt_dir + "' && echo \"$(cd \"$(git rev-parse --git-dir)\" && pwd -P)\""))) +
           "/ondrel-holder";
  }
  std::string wt_dir;
};

// A host ssh cannot reach: the read says why in ssh's own words.
TEST(HolderHost, AnUnreachableHostGivesSshsReason) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  auto read = read_worktree_holder(std::string(SshRig::kRefused), "~/src/app");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("rig-refused cannot be reached")) << read.error();
  // A clear reads the holder first.
  EXPECT_EQ(clear_worktree_holder(std::string(SshRig::kRefused), "~/src/app", "s-1", "1", {}).error(), read.error());
}

// On a host the reasons name the folder as the caller sent it, not the
// path it resolves to there.
TEST(HolderHost, ReasonsNameTheFolderAsSent) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  const std::string rel = rig->scratch() + "/holder-" + std::to_string(::getpid());
  const std::string abs = rig->home() + "/" + rel;
  rig->host_bash("mkdir -p " + abs + "/notgit && git init -q " + abs + "/wt && cd " + abs +
                 "/wt && g=$(git rev-parse --absolute-git-dir) && "
                 "printf 'session=s1\\nat=1\\n' > \"$g/ondrel-holder\" && mkdir \"$g/ondrel-holder.lock\"");
  const std::string notgit = "~/" + rel + "/notgit", wt = "~/" + rel + "/wt";
  EXPECT_EQ(read_worktree_holder(std::string(SshRig::kAlias), notgit).error(), notgit + " is not a git worktree");
  // A lock another start holds (fresh, so not taken over).
  EXPECT_EQ(clear_worktree_holder(std::string(SshRig::kAlias), wt, "s1", "1", {}).error(),
            wt + " is being taken by a start right now; try again");
  rig->host_bash("rm -rf " + abs);
}

TEST_F(HolderFileTest, ReadsAndClearsTheHolderItWasShown) {
  auto answer = worktree_holder_answer(std::nullopt, wt_dir, {});
  ASSERT_TRUE(answer) << answer.error();
  const Json& h = (*answer)["holder"];
  EXPECT_EQ(h["session"], "s1");
  EXPECT_EQ(h["state"], "runs");
  EXPECT_EQ(h["lock"], "none");
  EXPECT_EQ((*answer)["here"], false);
  EXPECT_TRUE((*answer)["refused"].is_null());  // our own grant, not live here
  const std::string at = h["at"].get<std::string>();

  auto live = worktree_holder_answer(std::nullopt, wt_dir, {"x", "s1"});
  ASSERT_TRUE(live);
  EXPECT_EQ((*live)["refused"], "Ada still runs in this app; close it there to give the worktree back.");
  EXPECT_EQ(clear_worktree_holder(std::nullopt, wt_dir, "s1", at, {"s1"}).error(),
            "Ada still runs in this app; close it there to give the worktree back.");

  // Replaced between the read and the clear: kept. (Written long ago, so
  // that nothing but the change of `at` stands in the way.)
  const std::string older = std::to_string(std::stol(at) - 500);
  const std::string replaced = "session=s1\nname=Ada\napp=" + app_instance_label() +
                               "\npid=\npstart=\ntmux=\nat=" + older + "\nmade=\n";
  write_text(file(), replaced);
  EXPECT_EQ(clear_worktree_holder(std::nullopt, wt_dir, "s1", at, {}).error(),
            "Another session took that worktree meanwhile; nothing was cleared.");
  EXPECT_EQ(read_text(file()), replaced);

  ASSERT_TRUE(clear_worktree_holder(std::nullopt, wt_dir, "s1", older, {}));
  EXPECT_FALSE(std::filesystem::exists(file()));
  auto gone = worktree_holder_answer(std::nullopt, wt_dir, {});
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->is_null());
  EXPECT_EQ(clear_worktree_holder(std::nullopt, wt_dir, "s1", at, {}).error(), "That worktree has no holder any more.");
  EXPECT_EQ(worktree_holder_answer(std::nullopt, root.string(), {}).error(), root.string() + " is not a git worktree");
}

// The clear changes nothing it did not match under the lock.
TEST_F(HolderFileTest, ClearLeavesWhatItDidNotMatch) {
  // A session longer than any this application writes is compared cut to
  // its first 120 characters, so it never matches.
  const std::string long_id(130, 's');
  const std::string old = std::to_string(static_cast<long>(std::time(nullptr)) - 500);
  const std::string held = "session=" + long_id + "\nname=Bo\napp=" + app_instance_label() + "\nat=" + old + "\n";
  write_text(file(), held);
  EXPECT_EQ(clear_worktree_holder(std::nullopt, wt_dir, long_id, old, {}).error(),
            "Another session took that worktree meanwhile; nothing was cleared.");
  EXPECT_EQ(read_text(file()), held);
  // An empty file found under the lock is nobody's holder and stays.
  write_text(file(), "");
  auto ran = lifecycle::run_local_bash(clear_holder_script(process::shell_quote(wt_dir), wt_dir, "s1", old));
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(*ran, "@@none\n");
  EXPECT_TRUE(std::filesystem::exists(file()));
}

// Each key takes every line that begins with it: a repeated session line
// gives a value of two lines, which ends the record the script prints.
TEST_F(HolderFileTest, ReadsEveryLineOfAKey) {
  struct Case {
    std::string file, session, name;
  };
  const std::vector<Case> cases{
      {"session=a\nname=Bo\n", "a", "Bo"},
      {"name=Bo\npid=\n", "", "Bo"},  // no session line: still a holder
      {"session=a\nsession=b\nname=Bo\n", "a", ""},
  };
  for (const auto& c : cases) {
    write_text(file(), c.file);
    auto read = read_worktree_holder(std::nullopt, wt_dir);
    ASSERT_TRUE(read && *read) << c.file;
    EXPECT_EQ((*read)->session, c.session) << c.file;
    EXPECT_EQ((*read)->name, c.name) << c.file;
  }
}

// Whatever server and session the holder names are ended, and only those.
TEST_F(HolderFileTest, EndsTheMultiplexerSessionTheHolderNames) {
  struct Case {
    std::string server, session;
  };
  const std::vector<Case> cases{{"cloud", "cloud-s9"}, {"side", "mine"}};
  sh("tmux -L cloud new-session -d -s bystander sleep 600");
  const long old = static_cast<long>(std::time(nullptr)) - 500;
  for (const auto& c : cases) {
    const std::string has = "tmux -L " + c.server + " has-session -t =" + c.session + " 2>/dev/null";
    sh("tmux -L " + c.server + " new-session -d -s " + c.session + " sleep 600");
    write_text(file(), "session=s9\nname=Bo\napp=" + app_instance_label() + "\npid=\npstart=\ntmux=" + c.server + ":" +
                           c.session + "\nat=" + std::to_string(old) + "\nmade=\n");
    auto read = worktree_holder_answer(std::nullopt, wt_dir, {});
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["holder"]["state"], "runs") << c.server;
    ASSERT_TRUE(clear_worktree_holder(std::nullopt, wt_dir, "s9", std::to_string(old), {}));
    EXPECT_EQ(sh(has + " && echo kept || echo ended"), "ended\n") << c.server;
  }
  EXPECT_EQ(sh("tmux -L cloud has-session -t =bystander && echo kept"), "kept\n");
}

}  // namespace
}  // namespace ondrel::testing

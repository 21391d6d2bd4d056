#include "features/updates/update_watch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/process.hpp"
#include "guard_fixture.hpp"
#include "support/eventually.hpp"
#include "support/sandbox.hpp"
#include "support/test_dirs.hpp"

using namespace ondrel;
using namespace ondrel::process;
namespace fs = std::filesystem;
using ondrel::testing::Sandbox;
using namespace std::chrono_literals;

namespace {

const fs::path kApp = fs::path(ONDREL_TEST_BINARY_DIR) / "ondrel-workspace";

// An update folder with a kept "last good" program that leaves a mark when
// it starts, and an armed guard whose target is `target_script`.
struct UpdateRig {
  Sandbox sb;
  fs::path data = sb.mkdir("data");
  fs::path target = sb.path("apps/Ondrel.AppImage");
  fs::path kept = update_kept_path(data) / "Ondrel.AppImage";

  explicit UpdateRig(const std::string& target_script) {
    script(kept, "#!/bin/sh\necho \"$APPIMAGE\" > \"" + sb.path("good-started").string() + "\"\n");
    script(target, target_script);
    Guard g = ondrel::testing::test_guard(data, GuardPhase::Armed);
    g.target = target.string();
    g.attach = true;
    EXPECT_TRUE(write_guard(data, g));
  }
  static void script(const fs::path& p, const std::string& text) {
    ondrel::testing::write_text(p, text);
    fs::permissions(p, fs::perms(0755));
  }
  // The watcher as the program runs it, from its own executable, with the
  // guarded application's environment and no dialog program on the PATH.
  RunResult watch(std::vector<std::string> args) {
    Command c = Command::argv(kApp.string(), {"update-watch", data.string(), target.string()});
    for (auto& a : args) c.args.push_back(std::move(a));
    c.set_env.emplace_back("APPIMAGE", target.string());
    c.set_env.emplace_back("PATH", sb.mkdir("empty-path").string());
    RunOptions o;
    o.time_limit = 60s;
    auto r = run(c, o);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : RunResult{};
  }
  bool wait_for(const fs::path& p) {
    return ondrel::testing::eventually([&] { return fs::exists(p); }, 15s, 50ms);
  }
};

// The new version as a script (the PATH holds no programs): it records its start like the application's
// start-up step, then ends at once.
std::string starts_then_exits(const fs::path& data) {
  return "#!/bin/sh\n/bin/sed -i -e 's/\"armed\"/\"started\"/' -e \"s/\\\"pid\\\": null/\\\"pid\\\": $$/\" \"" +
         (data / "update" / "guard.json").string() + "\"\nexit 3\n";
}

}  // namespace

TEST(UpdateWatch, NewVersionThatEndsWhileOpeningIsRolledBack) {
  UpdateRig rig("");
  UpdateRig::script(rig.target, starts_then_exits(rig.data));
  auto started = std::chrono::steady_clock::now();
  auto r = rig.watch({});
  EXPECT_EQ(r.status.code, 0) << r.err;
  // One second before the start, then about one look at the guard.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  auto g = read_guard(rig.data);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->phase, GuardPhase::RolledBack);
  EXPECT_EQ(g->why, "closed while it was opening");
  EXPECT_EQ(g->skip, "0.5.3");
  EXPECT_EQ(g->pid, std::nullopt);
  // The last good version is back under the target's name, and started.
  EXPECT_EQ(ondrel::testing::read_text(rig.target), ondrel::testing::read_text(rig.kept));
  EXPECT_FALSE(fs::exists(rig.sb.path("apps/.Ondrel.AppImage.restore")));
  EXPECT_FALSE(fs::exists(rig.sb.path("apps/.Ondrel.AppImage.failed")));
  ASSERT_TRUE(rig.wait_for(rig.sb.path("good-started")));
  EXPECT_EQ(rig.sb.read("good-started"), rig.target.string() + "\n");
}

TEST(UpdateWatch, RestoreThatCannotHappenIsRecordedAndEndsOne) {
  UpdateRig rig("");
  UpdateRig::script(rig.target, starts_then_exits(rig.data));
  fs::remove_all(update_kept_path(rig.data));
  auto r = rig.watch({});
  EXPECT_EQ(r.status.code, 1);
  auto g = read_guard(rig.data);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->phase, GuardPhase::Reported);
  EXPECT_EQ(g->why, "closed while it was opening; the copy of the last good version is gone");
  EXPECT_EQ(g->skip, "0.5.3");
  // Without zenity or kdialog the message goes to standard error.
  EXPECT_NE(r.err.find("Ondrel could not go back: Ondrel 0.5.3 closed while it was opening, and the last good "
                       "version could not be put back."),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(rig.sb.path("good-started")));
}

// The watcher's steps in this process, with its limits cut to a second.
constexpr WatchTimes kShortTimes{
    .poll = 50ms, .wait_step = 20ms, .wait_old = 1s, .open_limit = 1s, .confirm_limit = 1s, .first_start = 0s};

TEST(UpdateWatch, OldProcessIsWaitedOnWhileItRuns) {
  // A live process is waited on up to the limit, then nothing is started.
  // The largest process id would be -1 to kill(), every process of the
  // account; it and 1 count as ended.
  Command sleeper = Command::argv("sleep", {"60"});
  auto child = spawn(sleeper, Stdio::Null, Stdio::Null, Stdio::Null);
  ASSERT_TRUE(child);
  struct Case {
    std::string pid;
    bool waited;
  } cases[] = {
      {std::to_string(child->pid()), true},
      {"4294967295", false},
      {"+1", false},
  };
  for (const auto& c : cases) {
    UpdateRig rig("");
    UpdateRig::script(rig.target, "#!/bin/sh\necho started > \"" + rig.sb.path("new-started").string() + "\"\n");
    auto g = read_guard(rig.data);
    g->phase = GuardPhase::Reported;
    ASSERT_TRUE(write_guard(rig.data, *g));
    const std::string before = ondrel::testing::read_text(rig.data / "update" / "guard.json");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(update_watch_main({rig.data.string(), rig.target.string(), c.pid}, kShortTimes), 0) << c.pid;
    auto took = std::chrono::steady_clock::now() - started;
    if (c.waited) {
      EXPECT_GE(took, 1s) << c.pid;
      std::this_thread::sleep_for(300ms);
      EXPECT_FALSE(fs::exists(rig.sb.path("new-started"))) << c.pid;
    } else {
      EXPECT_LT(took, 1s) << c.pid;
      EXPECT_TRUE(rig.wait_for(rig.sb.path("new-started"))) << c.pid;
    }
    EXPECT_EQ(ondrel::testing::read_text(rig.data / "update" / "guard.json"), before) << c.pid;
  }
  EXPECT_FALSE(child->try_wait().value_or(std::nullopt)) << "the old process was signalled";
  child->kill_group(SIGKILL);
  child->wait();
  EXPECT_FALSE(ondrel::process_alive(0));
  EXPECT_FALSE(ondrel::process_alive(1));
  EXPECT_FALSE(ondrel::process_alive(4294967295LL));
  EXPECT_TRUE(ondrel::process_alive(getpid()));
}

TEST(UpdateWatch, OpeningVersionCountsAsRunningWhileItsProcessLives) {
  // Any live process under the guard's pid is the opening version: it is
  // watched to the limit, then ended. One that ended (even uncollected) or
  // no pid at all is a version that closed while opening.
  enum class Pid { live, zombie, none };
  struct Case {
    Pid pid;
    const char* why;
  } cases[] = {
      {Pid::live, "did not finish opening within 3 minutes"},
      {Pid::zombie, "closed while it was opening"},
      {Pid::none, "closed while it was opening"},
  };
  for (const auto& c : cases) {
    UpdateRig rig("#!/bin/sh\nexit 0\n");
    std::optional<Child> child;
    if (c.pid != Pid::none) {
      auto spawned = spawn(Command::argv("sleep", {c.pid == Pid::live ? "60" : "0"}), Stdio::Null, Stdio::Null,
                           Stdio::Null);
      ASSERT_TRUE(spawned);
      child.emplace(std::move(*spawned));
      if (c.pid == Pid::zombie) {
        ASSERT_TRUE(ondrel::testing::eventually([&] { return !ondrel::process_alive(child->pid()); }, 5s, 10ms));
      }
    }
    auto g = read_guard(rig.data);
    g->phase = GuardPhase::Started;
    if (child) g->pid = static_cast<uint32_t>(child->pid());
    ASSERT_TRUE(write_guard(rig.data, *g));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(
        update_watch_main({rig.data.string(), rig.target.string(), std::to_string(getpid()), "attach"}, kShortTimes), 0)
        << c.why;
    auto took = std::chrono::steady_clock::now() - started;
    g = read_guard(rig.data);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->phase, GuardPhase::RolledBack) << c.why;
    EXPECT_EQ(g->why, c.why);
    if (c.pid == Pid::live) {
      EXPECT_GE(took, 1s);
      // Ended before the swap.
      auto status = child->try_wait();
      EXPECT_TRUE(status && *status) << "the opening version still runs";
    } else {
      EXPECT_LT(took, 1s) << c.why;
    }
    if (child) {
      child->kill_group(SIGKILL);
      child->wait();
    }
  }
}

TEST(UpdateWatch, AttachWithANonNumberStartsTheTargetAndEndsOnceReported) {
  UpdateRig rig("");
  UpdateRig::script(rig.target, "#!/bin/sh\necho started > \"" + rig.sb.path("new-started").string() + "\"\n");
  auto g = read_guard(rig.data);
  g->phase = GuardPhase::Reported;
  ASSERT_TRUE(write_guard(rig.data, *g));
  auto r = rig.watch({"abc", "attach"});
  EXPECT_EQ(r.status.code, 0);
  EXPECT_TRUE(rig.wait_for(rig.sb.path("new-started")));
  EXPECT_EQ(read_guard(rig.data)->phase, GuardPhase::Reported);
}

TEST(UpdateWatch, RestoreWithoutAtomicExchangeMovesTheNewVersionAside) {
  for (bool exchange : {true, false}) {
    UpdateRig rig("new version");
    auto g = read_guard(rig.data);
    ASSERT_TRUE(restore_last_good(*g, exchange)) << exchange;
    EXPECT_EQ(ondrel::testing::read_text(rig.target), ondrel::testing::read_text(rig.kept)) << exchange;
    EXPECT_FALSE(fs::exists(rig.sb.path("apps/.Ondrel.AppImage.restore"))) << exchange;
    EXPECT_FALSE(fs::exists(rig.sb.path("apps/.Ondrel.AppImage.failed"))) << exchange;
  }
  // A target whose folder is gone cannot take the copy; nothing is left beside it.
  UpdateRig rig("new version");
  auto g = read_guard(rig.data);
  g->target = rig.sb.path("gone/Ondrel.AppImage").string();
  auto r = restore_last_good(*g);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().sentence.starts_with("the last good version could not be copied: ")) << r.error();
}

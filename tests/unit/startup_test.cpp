// Start-up and exit pieces: the update guard, hook file clean-up, the
// instance lock, the launch key, the companion data folder, menus and the
// quit guard.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "features/code/code.hpp"
#include "features/attach/hook_files.hpp"
#include "features/companion/client/launch_key.hpp"
#include "app/exit.hpp"
#include "app/setup.hpp"
#include "app/menus.hpp"
#include "features/companion/client/data_dir.hpp"
#include "support/sandbox.hpp"
#include "support/test_support.hpp"
#include "features/updates/update_guard.hpp"

using namespace ondrel;
namespace fs = std::filesystem;

namespace {

using ondrel::testing::Sandbox;
using ondrel::testing::write_text;

// A record of an update from 0.5.1 to 0.5.2. The kept copy lies under update_kept_path, as
// read_guard demands; pid and skip stay unset for the tests to fill or check.
Guard guard(const fs::path& data, GuardPhase phase) {
  Guard g;
  g.from = "0.5.1";
  g.to = "0.5.2";
  g.target = data / "bin" / "ondrel-workspace";
  g.kept = update_kept_path(data) / "ondrel-workspace";
  g.phase = phase;
  return g;
}

}  // namespace

TEST(UpdateGuard, StartStepMovesThePhaseForTheRunningVersion) {
  // The running version is compared with the record. From Armed, 0.5.2 is the new version and
  // gives Started with its pid; 0.5.1 is the old one still running, which gives Reported and drops
  // the kept copy; 0.9.9 is neither and changes nothing.
  struct Case {
    GuardPhase phase;
    const char* running;
    GuardPhase expect;
    std::optional<uint32_t> pid;
    bool kept_remains;
  } cases[] = {
      {GuardPhase::Armed, "0.5.2", GuardPhase::Started, 42, true},
      {GuardPhase::Armed, "0.5.1", GuardPhase::Reported, std::nullopt, false},
      {GuardPhase::Armed, "0.9.9", GuardPhase::Armed, std::nullopt, true},
      {GuardPhase::Quit, "0.5.2", GuardPhase::Started, 42, true},
      {GuardPhase::Started, "0.5.1", GuardPhase::Started, std::nullopt, true},
      {GuardPhase::RollingBack, "0.5.1", GuardPhase::RolledBack, std::nullopt, true},
      {GuardPhase::RolledBack, "0.5.2", GuardPhase::RolledBack, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, because the step rewrites the record and may delete the kept
    // copy.
    Sandbox sb;
    const auto& data = sb.root;
    write_text(update_kept_path(data) / "ondrel-workspace", "old");
    write_text(data / "bin" / "ondrel-workspace", "new");
    ASSERT_TRUE(write_guard(data, guard(data, c.phase)));
    // 42 is the pid to record, and it is expected back only in the cases that move to Started.
    guard_on_start(data, c.running, 42);
    auto g = read_guard(data);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->phase, c.expect) << c.running;
    EXPECT_EQ(g->pid, c.pid) << c.running;
    EXPECT_EQ(fs::exists(update_kept_path(data)), c.kept_remains) << c.running;
    // The skipped version is written by the step out of RollingBack. The case that begins in
    // RolledBack never takes that step, so it is left out here.
    if (c.expect == GuardPhase::RolledBack && c.phase == GuardPhase::RollingBack) {
      EXPECT_EQ(g->skip, "0.5.2");
    }
  }
}

TEST(UpdateGuard, RollbackIsLeftAloneWhileARestoreHoldsItsLock) {
  Sandbox sb;
  const auto& data = sb.root;
  ASSERT_TRUE(write_guard(data, guard(data, GuardPhase::RollingBack)));
  // Creates the lock file before the fork, so that the child can open it without O_CREAT. The
  // update folder is already there from write_guard.
  int fd = ::open((data / "update" / "restore.lock").c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t child = fork();
  if (child == 0) {
    // Another process holds the restore lock.
    int cfd = ::open((data / "update" / "restore.lock").c_str(), O_WRONLY);
    // An flock belongs to the open file description, so the child locks through its own open and
    // not through the descriptor it inherited.
    flock(cfd, LOCK_EX);
    sleep(5);
    // Leaves without running destructors; a normal return would let the child delete the sandbox
    // that the parent still uses.
    _exit(0);
  }
  // Gives the child time to take the lock before the guard looks at it.
  usleep(200'000);
  // Without the lock this same call would move RollingBack to RolledBack, as in the table of the
  // test above.
  guard_on_start(data, "0.5.1", 1);
  EXPECT_EQ(read_guard(data)->phase, GuardPhase::RollingBack);
  // Ends the child at once instead of waiting out its five seconds; its death also frees the lock.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ::close(fd);
}

TEST(UpdateGuard, ExitStepAndRecordChecks) {
  Sandbox sb;
  const auto& data = sb.root;
  auto g = guard(data, GuardPhase::Started);
  g.pid = 7;
  ASSERT_TRUE(write_guard(data, g));
  // A run event from a version other than the new one leaves the record alone. The matching one
  // below moves it to Quit and clears the pid.
  guard_on_run_event(data, "0.5.1");
  EXPECT_EQ(read_guard(data)->phase, GuardPhase::Started);
  guard_on_run_event(data, "0.5.2");
  EXPECT_EQ(read_guard(data)->phase, GuardPhase::Quit);
  EXPECT_EQ(read_guard(data)->pid, std::nullopt);
  // A kept copy outside <data>/update/kept, or a relative target, is no guard.
  for (auto bad : {data / "update" / "kept2" / "x", data / "update" / "kept" / ".." / "x"}) {
    // Writing succeeds and reading refuses, so the check sits in read_guard. kept2 shares the
    // leading characters of kept, and the path with .. starts inside the folder but leaves it, so
    // a plain prefix comparison would let both through.
    g.kept = bad;
    ASSERT_TRUE(write_guard(data, g));
    EXPECT_FALSE(read_guard(data)) << bad;
  }
  // Starts from a valid record again, so that the relative target alone causes the refusal.
  g = guard(data, GuardPhase::Armed);
  g.target = "relative/app";
  ASSERT_TRUE(write_guard(data, g));
  EXPECT_FALSE(read_guard(data));
}

TEST(UpdateGuard, InterruptedSwapIsRepaired) {
  Sandbox sb;
  const auto& dir = sb.root;
  // The state of a swap that stopped halfway: the good copy waits under .app.restore, the bad one
  // lies under .app.failed, and app itself is absent.
  write_text(dir / ".app.restore", "good");
  write_text(dir / ".app.failed", "bad");
  recover_interrupted_swap(dir / "app");
  EXPECT_TRUE(fs::exists(dir / "app"));
  EXPECT_FALSE(fs::exists(dir / ".app.restore"));
  EXPECT_FALSE(fs::exists(dir / ".app.failed"));
  std::ifstream in(dir / "app");
  std::string s;
  in >> s;
  // The content shows that app came from the restore copy and not from the failed one.
  EXPECT_EQ(s, "good");
}

TEST(HookFiles, OldMalformedAndLeftOverFilesGo) {
  Sandbox sb;
  const auto& dir = sb.root;
  // Twenty days are 1,728,000 seconds, past the limit of 1,209,600 (14 days) passed below.
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 20);
  // A well-formed name has a known mode and 16 hex digits in either case, and goes only by age.
  // With 15 or 17 digits or an unknown mode it goes even when new. Names outside the pattern, such
  // as claude-hooks.json or one ending in .tmp2, stay however old they are.
  struct Case {
    const char* name;
    bool is_old;
    bool stays;
  } cases[] = {
      {"claude-hooks-qv-replace-0123456789abcdef.json", true, false},
      {"claude-hooks-qv-replace-0123456789ABCDEF.json", false, true},
      {"queen-hooks-qv-hybrid-0123456789abcdef.json", false, true},
      {"claude-hooks-qv-other-0123456789abcdef.json", false, false},
      {"claude-hooks-qv-replace-0123456789abcde.json", false, false},
      {"claude-hooks-qv-replace-0123456789abcdef0.json", false, false},
      {"claude-hooks-qv-replace-0123456789abcdef.txt", true, true},
      {".claude-hooks-qv-x.tmp", true, false},
      {".claude-hooks-qv-x.tmp2", true, true},
      {".claude-hooks-qv-y.tmp", false, true},
      {"claude-hooks.json", true, true},
  };
  for (const auto& c : cases) {
    write_text(dir / c.name, "{}");
    if (c.is_old) fs::last_write_time(dir / c.name, old);
  }
  remove_old_hook_files(dir, std::chrono::seconds(1'209'600));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.stays) << c.name;
}

TEST(InstanceLock, SecondHolderGivesUpAndTakesItOnceFree) {
  Sandbox sb;
  const auto& dir = sb.root;
  int fd1 = -1, fd2 = -1;
  std::string err;
  // fd1 holds the lock from here on; the child inherits that descriptor but must still be told
  // that the lock is held.
  ASSERT_EQ(take_instance_lock(dir / "instance.lock", fd1, err), LockOutcome::Held);
  pid_t child = fork();
  if (child == 0) {
    int fd = -1;
    std::string e;
    // The child answers through its exit code, because a failed expectation there would not reach
    // the parent's test result.
    _exit(take_instance_lock(dir / "instance.lock", fd, e, 3, 10) == LockOutcome::HeldElsewhere ? 0 : 1);
  }
  int status = 0;
  // Waiting first also ends the child's inherited copy of fd1, so that the close below drops the
  // last one.
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(fd1);
  // The lock file is still on disk, yet the lock can be taken: closing the descriptor released it,
  // and the file alone does not count.
  EXPECT_EQ(take_instance_lock(dir / "instance.lock", fd2, err, 3, 10), LockOutcome::Held);
  ::close(fd2);
  // The missing folder is not created, and the error text names the path.
  EXPECT_EQ(take_instance_lock(dir / "no-such" / "instance.lock", fd2, err), LockOutcome::Error);
  EXPECT_NE(err.find("no-such"), std::string::npos);
}

TEST(LaunchKey, MadeOnceAndRemovedOnlyWhileItIsOurs) {
  Sandbox sb;
  auto dir = sb.path("agents");
  make_launch_key(dir);
  auto key = launch_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);
  struct stat st;
  ASSERT_EQ(stat((dir / "app-launch.key").c_str(), &st), 0);
  // Readable and writable by the owner only, since the file holds a secret.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second call keeps the key of the first, so whoever already read it can go on using it.
  make_launch_key(dir);
  EXPECT_EQ(launch_key(), key);
  // Puts a different key in the file, as another running copy would. Removal compares the content
  // with the key held in memory and leaves a foreign one in place.
  write_text(dir / "app-launch.key", std::string(64, 'f'));
  remove_launch_key(dir);
  EXPECT_TRUE(fs::exists(dir / "app-launch.key"));
  write_text(dir / "app-launch.key", *key);
  remove_launch_key(dir);
  EXPECT_FALSE(fs::exists(dir / "app-launch.key"));
}

TEST(CompanionDataDir, ChoiceFollowsVariablesLayoutAndUse) {
  Sandbox sb;
  const auto& home = sb.root;
  std::map<std::string, std::string> env{{"HOME", home.string()}};
  // Reads env by reference at each call, so the variable set near the end of the test takes
  // effect.
  VarLookup var = [&](const std::string& n) -> std::optional<std::string> {
    auto it = env.find(n);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  EXPECT_EQ(ondrel_data_dir(var), home / ".local/share/ondrel");
  EXPECT_EQ(ondrel_data_dir_lookup(var),
            (std::vector<fs::path>{home / ".ondrel", home / ".config/ondrel", home / ".local/share/ondrel"}));
  // An empty sessions folder and a zero-length stats.json do not make .ondrel count as in use.
  fs::create_directories(home / ".ondrel/sessions");
  write_text(home / ".ondrel/stats.json", "");
  EXPECT_EQ(ondrel_data_dir(var), home / ".local/share/ondrel");  // empty: not in use
  write_text(home / ".config/ondrel/stats.json", "{}");
  EXPECT_EQ(ondrel_data_dir(var), home / ".config/ondrel");
  // Both folders are in use now, and .ondrel wins because it comes first in the lookup order.
  write_text(home / ".ondrel/sessions/a", "x");
  EXPECT_EQ(ondrel_data_dir(var), home / ".ondrel");
  // Neither line sets the mode: modes is a different key, and the single-quoted value is not
  // accepted.
  write_text(home / ".config/ondrel/layout.toml", "modes = \"xdg\"\nmode = 'xdg'\n");
  EXPECT_EQ(ondrel_data_dir(var), home / ".ondrel");
  // A comment line and a carriage return are tolerated. The xdg mode then outranks the two folders
  // in use.
  write_text(home / ".config/ondrel/layout.toml", "# x\nmode = \"xdg\"\r\n");
  EXPECT_EQ(ondrel_data_dir(var), home / ".local/share/ondrel");
  // The variable overrides the layout file and the folders, and the lookup list shrinks to that
  // one path.
  env["ONDREL_DATA_DIR"] = "/srv/o";
  EXPECT_EQ(ondrel_data_dir(var), "/srv/o");
  EXPECT_EQ(ondrel_data_dir_lookup(var), std::vector<fs::path>{"/srv/o"});
}

TEST(Menus, DefaultMenuGainsTheApplicationsEntries) {
  Menu m = default_menu("ondrel-workspace", "Ondrel");
  ASSERT_TRUE(build_app_menu(m, "ondrel-workspace", "Ondrel Code", "0.5.2"));
  // Taken after build_app_menu, because inserting entries could move the children and leave an
  // earlier reference dangling.
  const auto& first = m.front().children;
  EXPECT_EQ(first[0].title, "About Ondrel Code");
  EXPECT_EQ(first[0].about_version, "0.5.2");
  EXPECT_EQ(first[1].id, "check_updates");
  EXPECT_EQ(first[1].title, "Check for Updates\u2026");
  EXPECT_EQ(first[2].kind, MenuKind::Separator);
  EXPECT_EQ(first[3].id, "settings");
  EXPECT_EQ(first[3].accelerator, "CmdOrCtrl+,");
  // Looked up by title, since their positions in the menu are not part of what is tested.
  bool hide = false, quit = false;
  for (const auto& e : first) {
    hide |= e.title == "Hide Ondrel Code";  // the access-key marker is gone
    quit |= e.title == "Quit Ondrel Code";
  }
  EXPECT_TRUE(hide && quit);
  const auto& help = m.back();
  EXPECT_EQ(help.title, "Help");
  std::vector<std::string> ids;
  for (const auto& e : help.children) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"help_docs", "help_keys", "help_agents", "", "help_mail"}));

  // A first entry that is not a submenu gets no settings; two Help menus:
  // only the first gets the entries.
  Menu odd;
  odd.push_back(MenuEntry{.id = "x", .title = "Plain"});
  odd.push_back(MenuEntry{.kind = MenuKind::Submenu, .title = "Help"});
  odd.push_back(MenuEntry{.kind = MenuKind::Submenu, .title = "Help"});
  ASSERT_TRUE(build_app_menu(odd, "a", "B", "1"));
  EXPECT_EQ(odd[1].children.size(), 5u);
  EXPECT_TRUE(odd[2].children.empty());

  // The part of the id after help_ becomes the payload of a shared menu-help event. An id without
  // an event, such as about, gives nothing.
  EXPECT_EQ(menu_event_for("help_keys"), (std::pair<std::string, Json>{"menu-help", "keys"}));
  EXPECT_EQ(menu_event_for("settings")->second, Json(nullptr));
  EXPECT_FALSE(menu_event_for("about"));
}

TEST(QuitGuard, HoldsOnlyAPersonsQuitWithUnsavedFiles) {
  ondrel::testing::FakeApp app;
  // The count is shared by the whole process, so the test sets it at the start and clears it at
  // the end.
  set_unsaved_count(0);
  EXPECT_FALSE(quit_guard(app, std::nullopt));
  set_unsaved_count(2);
  // An exit code means that the program itself asked to exit, which is not held even with two
  // unsaved files. No code stands for a person's quit.
  EXPECT_FALSE(quit_guard(app, 0));
  EXPECT_TRUE(app.events.empty());
  EXPECT_TRUE(quit_guard(app, std::nullopt));
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0], (std::pair<std::string, Json>{"code-quit-asked", 2}));
  // The window is brought up so that the question can be seen.
  EXPECT_EQ(app.main.shows, 1);
  set_unsaved_count(0);
}

TEST(ExitSequence, ClearsTheRunningMarkerAndTellsTheGuard) {
  Sandbox sb;
  const auto& data = sb.root;
  write_text(data / "running", "1");
  auto g = guard(data, GuardPhase::Started);
  ASSERT_TRUE(write_guard(data, g));
  // Runs as 0.5.2, the version the record was updated to; with another version the phase would
  // stay Started.
  run_exit_sequence({data, "0.5.2"});
  EXPECT_FALSE(fs::exists(data / "running"));
  EXPECT_EQ(read_guard(data)->phase, GuardPhase::Quit);
}

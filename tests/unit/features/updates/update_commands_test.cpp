/*
 * Checks the steps the application takes around a restart for an update: reporting the outcome
 * once, naming the skipped version, handing the restart to a watcher, and choosing the program to
 * start. The tests write a guard record and a kept copy into a sandbox data folder, call one
 * command, then read the record back. A guard here describes the update from 0.5.2 to 0.5.3, so
 * the running version passed in decides which side of it is speaking.
 */
#include "features/updates/update_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/files.hpp"
#include "features/updates/update_guard.hpp"
#include "guard_fixture.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
namespace fs = std::filesystem;
using ondrel::testing::Sandbox;

using ondrel::testing::test_guard;

TEST(UpdateCommands, ConfirmReportsOnceForTheVersionItConcerns) {
  // The new version (0.5.3) reports "updated" from Started or Quit; the old one (0.5.2) reports
  // "rolled_back" from RolledBack. With no reason in the record, why falls back to "did not
  // start".
  struct Case {
    GuardPhase phase;
    const char* running;
    std::optional<std::string> why;
    Json report;
  } cases[] = {
      {GuardPhase::Started, "0.5.3", std::nullopt, {{"kind", "updated"}, {"from", "0.5.2"}, {"to", "0.5.3"}}},
      {GuardPhase::Quit, "0.5.3", std::nullopt, {{"kind", "updated"}, {"from", "0.5.2"}, {"to", "0.5.3"}}},
      {GuardPhase::RolledBack,
       "0.5.2",
       std::nullopt,
       {{"kind", "rolled_back"}, {"from", "0.5.2"}, {"to", "0.5.3"}, {"why", "did not start"}}},
      {GuardPhase::RolledBack,
       "0.5.2",
       "closed while it was opening",
       {{"kind", "rolled_back"}, {"from", "0.5.2"}, {"to", "0.5.3"}, {"why", "closed while it was opening"}}},
      // The old version while armed, or a rollback seen from the new one: nothing.
      {GuardPhase::Armed, "0.5.2", std::nullopt, nullptr},
      {GuardPhase::RolledBack, "0.5.3", std::nullopt, nullptr},
      {GuardPhase::RollingBack, "0.5.2", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    const auto& data = sb.root;
    sb.write("update/kept/Ondrel.AppImage", "old");
    auto g = test_guard(data, c.phase);
    g.why = c.why;
    g.pid = 77;
    ASSERT_TRUE(write_guard(data, g));
    Json first = update_confirm_report(data, c.running);
    EXPECT_EQ(first, c.report) << c.running;
    // Keys in the order the interface reads them.
    if (!c.report.is_null()) {
      // An object with sorted keys would begin with "from", so this fails if Json stops keeping
      // the order of insertion.
      EXPECT_EQ(first.begin().key(), "kind");
      // Reporting closes the guard: the phase becomes Reported, the pid is cleared and the kept
      // copy is deleted. That phase is what makes the second call below answer null.
      EXPECT_EQ(read_guard(data)->phase, GuardPhase::Reported);
      EXPECT_EQ(read_guard(data)->pid, std::nullopt);
      EXPECT_FALSE(fs::exists(update_kept_path(data)));
      EXPECT_EQ(update_confirm_report(data, c.running), Json(nullptr));
    } else {
      // Without a report nothing may change, since the kept copy can still be needed for a
      // rollback.
      EXPECT_EQ(read_guard(data)->phase, c.phase);
      EXPECT_TRUE(fs::exists(update_kept_path(data)));
    }
  }
}

TEST(UpdateCommands, SkippedVersionAndTheRestartThatStaysPlain) {
  Sandbox sb;
  const auto& data = sb.root;
  // With no guard.json at all, both calls give their quiet answer and not an error.
  EXPECT_EQ(update_skipped_version(data), Json(nullptr));
  EXPECT_EQ(start_update_watch_if_guarded(data, std::nullopt), false);
  // The copy is present through the loop below, so the phase alone can be the reason for the
  // refusals there. Afterwards the copy is removed under an armed guard, which leaves the missing
  // copy as the reason.
  sb.write("update/kept/Ondrel.AppImage", "old");
  auto g = test_guard(data, GuardPhase::Reported);
  g.skip = "0.5.3";
  ASSERT_TRUE(write_guard(data, g));
  EXPECT_EQ(update_skipped_version(data), Json("0.5.3"));
  // Only an armed guard with its copy hands the restart to a watcher.
  for (auto phase : {GuardPhase::Started, GuardPhase::Quit, GuardPhase::Reported}) {
    ASSERT_TRUE(write_guard(data, test_guard(data, phase)));
    EXPECT_EQ(start_update_watch_if_guarded(data, std::nullopt), false);
  }
  fs::remove_all(update_kept_path(data));
  ASSERT_TRUE(write_guard(data, test_guard(data, GuardPhase::Armed)));
  EXPECT_EQ(start_update_watch_if_guarded(data, std::nullopt), false);
}

TEST(UpdateCommands, TheRestartHandsOverOnceTheWatcherIsStarted) {
  Sandbox sb;
  const auto& data = sb.root;
  auto g = test_guard(data, GuardPhase::Armed);
  // A kept copy that cannot be started leaves the plain restart and the guard armed.
  sb.write("update/kept/Ondrel.AppImage", "#!/bin/sh\nexit 1\n");
  // Without an execute bit the system refuses to run the file, even for root, so the start itself
  // fails and the script's exit code never counts.
  fs::permissions(g.kept, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(write_guard(data, g));
  EXPECT_FALSE(start_update_watch_if_guarded(data, std::nullopt));
  EXPECT_EQ(read_guard(data)->phase, GuardPhase::Armed);

  // One that starts is the watcher, with the guard's target and this
  // process to wait for; the answer does not wait for it to watch.
  const fs::path args = sb.path("args");
  // The script sleeps one second before it writes its arguments, which makes a caller that waits
  // for it measurable. It writes to a .tmp name and renames that, so the polling loop below never
  // reads a half-written file.
  sb.write("update/kept/Ondrel.AppImage", "#!/bin/sh\nsleep 1; echo \"$@\" > \"" + args.string() + ".tmp\"; mv \"" +
                                              args.string() + ".tmp\" \"" + args.string() + "\"\n");
  fs::permissions(g.kept, fs::perms::owner_all);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(start_update_watch_if_guarded(data, sb.path("apps/Ondrel.AppImage")));
  // Below the script's one-second sleep: a call that waited for the watcher's work would go over
  // this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(900));
  // The path passed in replaces the target the record was armed with, data/bin/Ondrel.AppImage, so
  // that a rollback acts on the file in use.
  EXPECT_EQ(read_guard(data)->target, sb.path("apps/Ondrel.AppImage").string());
  // Polls up to 100 times, 50 ms apart, so a watcher that never writes fails the test after about
  // five seconds instead of hanging it.
  for (int i = 0; i < 100 && !fs::exists(args); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto seen = read_file_text(args);
  ASSERT_TRUE(seen);
  // The watcher's command line, in order: the subcommand, the data folder, the target and the pid
  // to wait for. echo joins them with single spaces and adds the line feed.
  EXPECT_EQ(*seen, "update-watch " + data.string() + " " + sb.path("apps/Ondrel.AppImage").string() + " " +
                       std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(fs::exists(data / "update" / "watch.lock"));
}

TEST(UpdateCommands, NoBundleOutsideOne) {
  Sandbox sb;
  EXPECT_EQ(find_app_bundle(sb.path("usr/bin/ondrel-workspace")), std::nullopt);
  sb.write("Ondrelapp.app/Contents/Info.plist", "<string>Ondrel</string>");
  auto found = find_app_bundle(sb.path("Ondrelapp.app/Contents/MacOS/ondrel-workspace"));
  // The folder was written as Ondrelapp.app but is found as Ondrel.app. The plist must be there as
  // well after the call, so the answer is a real place on disk and not just a corrected name.
  EXPECT_EQ(found, sb.path("Ondrel.app"));
  EXPECT_TRUE(fs::exists(sb.path("Ondrel.app/Contents/Info.plist")));
}

// A plain restart starts the AppImage the person runs (the file an install
// replaced), never the binary inside its mount; without one, this program.
TEST(UpdateCommands, APlainRestartStartsTheAppImageFile) {
  Sandbox sb;
  sb.write("apps/Ondrel.AppImage", "new");
  fs::create_directories(sb.path("apps/folder.AppImage"));
  // The link leads to the running test binary, which is what "this program" means here.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  ondrel::testing::EnvGuard appimage("APPIMAGE", std::nullopt);
  struct Case {
    std::optional<std::string> appimage;
    fs::path started;
  };
  // Just an existing file counts: an unset or empty variable, a folder and a missing path all fall
  // back to this program.
  for (const auto& c : std::vector<Case>{
           {sb.path("apps/Ondrel.AppImage").string(), sb.path("apps/Ondrel.AppImage")},
           {std::nullopt, self},
           {"", self},
           {sb.path("apps/folder.AppImage").string(), self},
           {sb.path("apps/gone.AppImage").string(), self},
       }) {
    appimage.set("APPIMAGE", c.appimage);
    EXPECT_EQ(restart_program(), c.started) << c.appimage.value_or("(unset)");
  }
}

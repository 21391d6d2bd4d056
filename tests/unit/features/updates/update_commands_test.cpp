#include "features/updates/update_commands.hpp"

#include <gtest/gtest.h>

#include "features/updates/update_guard.hpp"
#include "guard_fixture.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
namespace fs = std::filesystem;
using ondrel::testing::Sandbox;

using ondrel::testing::test_guard;

TEST(UpdateCommands, ConfirmReportsOnceForTheVersionItConcerns) {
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
      EXPECT_EQ(first.begin().key(), "kind");
      EXPECT_EQ(read_guard(data)->phase, GuardPhase::Reported);
      EXPECT_EQ(read_guard(data)->pid, std::nullopt);
      EXPECT_FALSE(fs::exists(update_kept_path(data)));
      EXPECT_EQ(update_confirm_report(data, c.running), Json(nullptr));
    } else {
      EXPECT_EQ(read_guard(data)->phase, c.phase);
      EXPECT_TRUE(fs::exists(update_kept_path(data)));
    }
  }
}

TEST(UpdateCommands, SkippedVersionAndTheRestartThatStaysPlain) {
  Sandbox sb;
  const auto& data = sb.root;
  EXPECT_EQ(update_skipped_version(data), Json(nullptr));
  EXPECT_EQ(start_update_watch_if_guarded(data, std::nullopt), false);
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

TEST(UpdateCommands, AKeptCopyThatCannotRunLeavesThePlainRestartAndTheGuardArmed) {
  Sandbox sb;
  const auto& data = sb.root;
  auto g = test_guard(data, GuardPhase::Armed);
  // A kept copy that ends at once, as a damaged one does.
  sb.write("update/kept/Ondrel.AppImage", "#!/bin/sh\nexit 1\n");
  std::filesystem::permissions(g.kept, std::filesystem::perms::owner_all);
  ASSERT_TRUE(write_guard(data, g));
  auto started = start_update_watch_if_guarded(data, std::nullopt, std::chrono::seconds(20));
  EXPECT_FALSE(started);
  EXPECT_EQ(read_guard(data)->phase, GuardPhase::Armed);

  // A copy that watches: it holds the watch lock, as the mode does.
  sb.write("update/kept/Ondrel.AppImage",
           "#!/bin/sh\nexec flock \"$2/update/watch.lock\" sh -c 'while [ -d \"$0\" ]; do sleep 0.1; done' \"$2\"\n");
  auto watching = start_update_watch_if_guarded(data, std::nullopt, std::chrono::seconds(20));
  EXPECT_EQ(watching, true);
  UpdateLock probe(data, "watch.lock", false);
  EXPECT_TRUE(probe.held_elsewhere());
}

TEST(UpdateCommands, NoBundleOutsideOne) {
  Sandbox sb;
  EXPECT_EQ(find_app_bundle(sb.path("usr/bin/ondrel-workspace")), std::nullopt);
  sb.write("Ondrelapp.app/Contents/Info.plist", "<string>Ondrel</string>");
  auto found = find_app_bundle(sb.path("Ondrelapp.app/Contents/MacOS/ondrel-workspace"));
  EXPECT_EQ(found, sb.path("Ondrel.app"));
  EXPECT_TRUE(fs::exists(sb.path("Ondrel.app/Contents/Info.plist")));
}

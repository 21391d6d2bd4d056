/*
 * Covers the two ends of quitting: whether a quit is held back for unsaved files, and what the
 * exit sequence leaves in the data folder for the next start and the update guard to read.
 */
#include "app/exit.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "features/code/code.hpp"
#include "features/updates/update_guard.hpp"
#include "support/sandbox.hpp"
#include "support/test_support.hpp"

using namespace ondrel;
using ondrel::testing::Sandbox;
using ondrel::testing::write_text;
namespace fs = std::filesystem;

TEST(QuitGuard, HoldsOnlyAPersonsQuitWithUnsavedFiles) {
  ondrel::testing::FakeApp app;
  set_unsaved_count(0);
  EXPECT_FALSE(quit_guard(app, std::nullopt));
  set_unsaved_count(2);
  // A quit that carries an exit code goes through even with two unsaved files, and sends the page
  // nothing.
  EXPECT_FALSE(quit_guard(app, 0));
  EXPECT_TRUE(app.events.empty());
  // Without a code the quit is held: the page gets the count and the main window is shown once.
  EXPECT_TRUE(quit_guard(app, std::nullopt));
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0], (std::pair<std::string, Json>{"code-quit-asked", 2}));
  EXPECT_EQ(app.main.shows, 1);
  // The count is not part of the FakeApp and would otherwise carry over into later tests of this
  // process.
  set_unsaved_count(0);
}

TEST(ExitSequence, ClearsTheRunningMarkerAndTellsTheGuard) {
  Sandbox sb;
  const auto& data = sb.root;
  write_text(data / "running", "1");
  // An update of 0.5.1 to 0.5.2 whose new version has started.
  Guard g{.from = "0.5.1",
          .to = "0.5.2",
          .target = (data / "bin" / "ondrel-workspace").string(),
          .kept = (update_kept_path(data) / "ondrel-workspace").string(),
          .phase = GuardPhase::Started};
  ASSERT_TRUE(write_guard(data, g));
  // The version passed is the one the guard updates to, and the recorded phase moves from Started
  // to Quit.
  run_exit_sequence({data, "0.5.2"});
  EXPECT_FALSE(fs::exists(data / "running"));
  EXPECT_EQ(read_guard(data)->phase, GuardPhase::Quit);
}

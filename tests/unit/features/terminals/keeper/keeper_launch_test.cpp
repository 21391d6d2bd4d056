/*
 * Checks when sessions get a separate keeper process: a launch is decided only while APPIMAGE is
 * unset.
 */
#include "features/terminals/keeper/keeper_launch.hpp"

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

using namespace ondrel;

TEST(KeeperLaunchTest, OutsideAnAppImageTheKeptFolderAndThisProgram) {
  // Cleared first, so the result doesn't depend on the environment the tests were started from.
  ondrel::testing::EnvGuard appimage("APPIMAGE", std::nullopt);
  ondrel::testing::Sandbox sb;
  const auto d = sb.root;
  auto launch = decide_keeper_launch(d);
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->kept_dir, d / "kept");
  EXPECT_EQ(launch->executable, std::filesystem::read_symlink("/proc/self/exe"));
  appimage.set("APPIMAGE", "/x.AppImage");
  EXPECT_FALSE(decide_keeper_launch(d));
  // Set at all is enough: an AppImage's sessions run in the application.
  appimage.set("APPIMAGE", "");
  EXPECT_FALSE(decide_keeper_launch(d));
}

#include "features/terminals/keeper/keeper_launch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "support/sandbox.hpp"

using namespace ondrel;

TEST(KeeperLaunchTest, OnlyTheLockHolderOutsideAnAppImage) {
  ondrel::testing::EnvGuard appimage("APPIMAGE", std::nullopt);
  ondrel::testing::Sandbox sb;
  const auto d = sb.root;
  // Keepers serve only the holder of the data folder's instance lock.
  EXPECT_FALSE(decide_keeper_launch(d));
  int lock = open((d / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  auto launch = decide_keeper_launch(d);
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->kept_dir, d / "kept");
  appimage.set("APPIMAGE", "/x.AppImage");
  EXPECT_FALSE(decide_keeper_launch(d));
  // Set at all is enough: an AppImage's sessions run in the application.
  appimage.set("APPIMAGE", "");
  EXPECT_FALSE(decide_keeper_launch(d));
  close(lock);
}

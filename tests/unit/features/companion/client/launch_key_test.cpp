#include "features/companion/client/launch_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/sandbox.hpp"

using namespace ondrel;
using namespace ondrel::testing;
namespace fs = std::filesystem;

TEST(LaunchKey, MadeOnceAndRemovedOnlyWhileItIsOurs) {
  Sandbox sb;
  auto dir = sb.path("agents");
  make_launch_key(dir);
  auto key = launch_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);
  struct stat st;
  ASSERT_EQ(stat((dir / "app-launch.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  make_launch_key(dir);
  EXPECT_EQ(launch_key(), key);
  write_text(dir / "app-launch.key", std::string(64, 'f'));
  remove_launch_key(dir);
  EXPECT_TRUE(fs::exists(dir / "app-launch.key"));
  write_text(dir / "app-launch.key", *key);
  remove_launch_key(dir);
  EXPECT_FALSE(fs::exists(dir / "app-launch.key"));
}

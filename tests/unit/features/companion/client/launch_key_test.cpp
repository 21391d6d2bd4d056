#include "features/companion/client/launch_key.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/sandbox.hpp"

using namespace ondrel;
using namespace ondrel::testing;
namespace fs = std::filesystem;

TEST(LaunchKey, MadeOnceInAPrivateFolderAndRemovedOnlyWhileItIsOurs) {
  Sandbox sb;
  forget_launch_key();  // a key an earlier test of this process made
  // A link in place of the "agents" folder: nothing is written through it,
  // and the run goes without a key.
  auto linked = sb.mkdir("linked");
  auto elsewhere = sb.mkdir("elsewhere");
  fs::permissions(elsewhere, fs::perms(0755), fs::perm_options::replace);
  fs::create_directory_symlink(elsewhere, linked / "agents");
  make_launch_key(linked);
  EXPECT_FALSE(launch_key());
  EXPECT_FALSE(fs::exists(elsewhere / "app-launch.key"));
  EXPECT_EQ(mode_of(elsewhere), 0755u);

  // No companion data folder yet: none is made, and there is no key.
  auto companion = sb.path("companion");
  auto dir = companion / "agents";
  make_launch_key(companion);
  EXPECT_FALSE(launch_key());
  EXPECT_FALSE(fs::exists(companion));

  // An old key of an earlier run is replaced; an "agents" folder an earlier
  // version left open is made private.
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0755), fs::perm_options::replace);
  write_text(dir / "app-launch.key", std::string(64, 'e'));
  make_launch_key(companion);
  auto key = launch_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(sb.read("companion/agents/app-launch.key"), *key);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "app-launch.key"), 0600u);
  make_launch_key(companion);
  EXPECT_EQ(launch_key(), key);
  forget_launch_key();

  // A missing "agents" folder is made private.
  auto fresh = sb.mkdir("fresh");
  make_launch_key(fresh);
  ASSERT_TRUE(launch_key());
  EXPECT_EQ(mode_of(fresh / "agents"), 0700u);
  forget_launch_key();
  make_launch_key(companion);
  key = launch_key();
  ASSERT_TRUE(key);
  write_text(dir / "app-launch.key", std::string(64, 'f'));
  remove_launch_key(companion);
  EXPECT_TRUE(fs::exists(dir / "app-launch.key"));
  write_text(dir / "app-launch.key", *key);
  remove_launch_key(companion);
  EXPECT_FALSE(fs::exists(dir / "app-launch.key"));

  // Removal does not reach through a linked folder either.
  write_text(elsewhere / "app-launch.key", *key);
  remove_launch_key(linked);
  EXPECT_TRUE(fs::exists(elsewhere / "app-launch.key"));
  forget_launch_key();  // the sandbox goes: later tests make their own
}

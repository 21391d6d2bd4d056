#include "features/roles/avatar.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/sandbox.hpp"

using namespace ondrel;
using ondrel::testing::Sandbox;

TEST(Avatar, LoadsTheStoredPictureInBase64) {
  Sandbox d;
  EXPECT_EQ(load_avatar_base64(d.root), std::nullopt);
  EXPECT_EQ(load_avatar_base64(""), std::nullopt);
  d.write("avatar.png", std::string("\x89PNG\r\n", 6));
  EXPECT_EQ(load_avatar_base64(d.root), "iVBORw0K");
  d.write("avatar.png", "ab");
  EXPECT_EQ(load_avatar_base64(d.root), "YWI=");
}

TEST(Avatar, SaveStoresRemovesAndRefusesKeepingTheOldPicture) {
  Sandbox d;
  EXPECT_EQ(save_avatar_base64("", "YWI="), std::unexpected(Failure("no app data dir")));
  EXPECT_TRUE(save_avatar_base64(d.root, std::nullopt));  // nothing stored yet
  ASSERT_TRUE(save_avatar_base64(d.root, "YWI="));
  EXPECT_EQ(load_avatar_base64(d.root), "YWI=");

  // Not base64, wrong padding, bits left over: refused, the picture stays.
  struct Bad {
    const char* text;
    const char* error;
  };
  for (const Bad& bad :
       {Bad{"YWI", "Invalid padding."}, Bad{"QQ", "Invalid padding."}, Bad{"YWI==", "Invalid padding."},
        Bad{"QR==", "Invalid last symbol 82 at offset 1."}, Bad{"YWJ=", "Invalid last symbol 74 at offset 2."},
        Bad{"Y!I=", "Invalid byte 33 at offset 1."}, Bad{"!!!!", "Invalid byte 33 at offset 0."},
        Bad{"YW=I", "Invalid byte 61 at offset 2."}, Bad{"YWIxY", "Invalid input length."}}) {
    auto r = save_avatar_base64(d.root, std::string(bad.text));
    EXPECT_EQ(r, std::unexpected(Failure(bad.error))) << bad.text;
  }
  // Every length of group round-trips.
  for (const char* good : {"", "QQ==", "QUI=", "QUJD", "QUJDRA=="}) {
    ASSERT_TRUE(save_avatar_base64(d.root, std::string(good))) << good;
    EXPECT_EQ(load_avatar_base64(d.root).value_or("-"), good) << good;
  }
  ASSERT_TRUE(save_avatar_base64(d.root, "YWI="));
  // 4 MiB exactly is stored; one byte more is refused.
  // 3 bytes for each 4 letters; 4 MiB leaves one byte for the last group.
  std::string edge = std::string(kAvatarSaveMax / 3 * 4, 'A') + "AA==";
  ASSERT_TRUE(save_avatar_base64(d.root, edge));
  EXPECT_EQ(ondrel::testing::read_text(d.root / "avatar.png").size(), kAvatarSaveMax);
  ASSERT_TRUE(save_avatar_base64(d.root, "YWI="));
  std::string over = edge;
  over.replace(over.size() - 4, 4, "AAA=");
  EXPECT_EQ(save_avatar_base64(d.root, over), std::unexpected(Failure("The picture is larger than 4 MB")));
  EXPECT_EQ(load_avatar_base64(d.root), "YWI=");
  EXPECT_FALSE(std::filesystem::exists(d.root / "avatar.png.tmp"));

  EXPECT_TRUE(save_avatar_base64(d.root, std::nullopt));
  EXPECT_EQ(load_avatar_base64(d.root), std::nullopt);
}

// The picture is written into avatar.png itself: a new file takes the
// usual mode, an existing one keeps its own, and nothing else in the folder
// is touched. A link at the name is not followed.
TEST(Avatar, SaveWritesTheFileItself) {
  Sandbox d;
  const mode_t was = ::umask(022);
  ASSERT_TRUE(save_avatar_base64(d.root, "YWI="));
  ::umask(was);
  const auto path = d.root / "avatar.png";
  EXPECT_EQ(ondrel::testing::mode_of(path), 0644u);
  std::filesystem::permissions(path, std::filesystem::perms(0640));
  d.write("avatar.png.tmp", "mine");
  ASSERT_TRUE(save_avatar_base64(d.root, "YWJj"));
  EXPECT_EQ(ondrel::testing::read_text(path), "abc");
  EXPECT_EQ(ondrel::testing::mode_of(path), 0640u);
  EXPECT_EQ(d.read("avatar.png.tmp"), "mine");

  std::filesystem::remove(path);
  d.write("elsewhere.png", "kept");
  std::filesystem::create_symlink(d.root / "elsewhere.png", path);
  auto linked = save_avatar_base64(d.root, "YWI=");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().sentence, "Too many levels of symbolic links");
  EXPECT_EQ(d.read("elsewhere.png"), "kept");
}

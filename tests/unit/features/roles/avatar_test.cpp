#include "features/roles/avatar.hpp"

#include <gtest/gtest.h>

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

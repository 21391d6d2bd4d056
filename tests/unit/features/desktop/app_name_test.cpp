#include "features/desktop/app_name.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app_api/app_state.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
using ondrel::testing::EnvGuard;
using ondrel::testing::Sandbox;
namespace fs = std::filesystem;

TEST(AppInfo, IdentityAndFolders) {
  EXPECT_TRUE(usable_login("dev"));
  for (const char* bad : {"", "-x", "a b", "a:b", "a\tb"}) EXPECT_FALSE(usable_login(bad)) << bad;
  EXPECT_EQ(full_name_from_passwd("ann:x:1000:1000:Ann &,Room 1,,:/home/ann:/bin/bash"), "Ann Ann");
  EXPECT_EQ(full_name_from_passwd("bob:x:1:1:&:/h:/bin/sh"), "Bob");
  EXPECT_EQ(full_name_from_passwd("jdoe:x:1:1:&,,,:/h:/bin/sh\r\n"), "Jdoe");
  EXPECT_EQ(full_name_from_passwd("jane:x:1:1:Jane  Doe,Room 4:/h:/bin/sh"), "Jane Doe");
  EXPECT_EQ(full_name_from_passwd("\xc3\xa9lo:x:1:1:&:/h:/bin/sh"), "\xc3\x89lo");  // Unicode upper case
  EXPECT_EQ(full_name_from_passwd("bob:x:1:1: , x:/h:/bin/sh"), std::nullopt);
  EXPECT_EQ(full_name_from_passwd("bob:x:1:1::/h:/bin/sh"), std::nullopt);
  EXPECT_EQ(full_name_from_passwd("bob:x:1:1:Bob:/h"), std::nullopt);
  EXPECT_EQ(first_line_blanks_collapsed("  dev \r\nsecond\n"), "dev");
  EXPECT_EQ(collapse_blanks(" \t\n "), std::nullopt);

  Sandbox sb;
  auto state = AppState::create(sb.root, "h", "a", 4242);
  auto j = [&] {
    EnvGuard env("HOME", std::nullopt);
    env.set("ONDREL_DATA_DIR", "  /data/ondrel ");
    return ws_info_json(state, {"dev", std::nullopt});
  }();
  EXPECT_EQ(j["hook_port"], 4242);
  EXPECT_EQ(j["home"], "/");
  EXPECT_EQ(j["data_dir"], "/data/ondrel");
  EXPECT_EQ(j["shell_dir"], (sb.root / "shell").string());
  EXPECT_TRUE(fs::is_directory(sb.root / "shell"));
  EXPECT_EQ(j["full_name"], nullptr);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"hook_port", "settings_path", "home", "data_dir", "queen_dir", "shell_dir",
                                            "login", "full_name"}));

  auto who = user_identity();
  EXPECT_FALSE(who.login.empty());
}

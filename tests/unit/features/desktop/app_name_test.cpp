/*
 * Checks how the app describes the user and its own folders: login names, full names taken from
 * passwd lines, and the JSON record ws_info_json builds from an AppState. The environment is
 * changed through guards and the sandbox so that HOME and the data folder are known values. The
 * login environment is kept in a shared cache, so the second test clears it before it starts
 * asking and again at its end.
 */
#include "features/desktop/app_name.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app_api/app_state.hpp"
#include "base/login_env.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
using ondrel::testing::EnvGuard;
using ondrel::testing::Sandbox;
namespace fs = std::filesystem;

TEST(AppInfo, IdentityAndFolders) {
  EXPECT_TRUE(usable_login("dev"));
  for (const char* bad : {"", "-x", "a b", "a:b", "a\tb"}) EXPECT_FALSE(usable_login(bad)) << bad;
  // The name is the fifth field up to its first comma, with & replaced by the login, first letter
  // raised: "Ann &,Room 1,," for ann gives "Ann Ann".
  EXPECT_EQ(full_name_from_passwd("ann:x:1000:1000:Ann &,Room 1,,:/home/ann:/bin/bash"), "Ann Ann");
  EXPECT_EQ(full_name_from_passwd("bob:x:1:1:&:/h:/bin/sh"), "Bob");
  EXPECT_EQ(full_name_from_passwd("jdoe:x:1:1:&,,,:/h:/bin/sh\r\n"), "Jdoe");
  EXPECT_EQ(full_name_from_passwd("jane:x:1:1:Jane  Doe,Room 4:/h:/bin/sh"), "Jane Doe");
  EXPECT_EQ(full_name_from_passwd("\xc3\xa9lo:x:1:1:&:/h:/bin/sh"), "\xc3\x89lo");  // Unicode upper case
  EXPECT_EQ(full_name_from_passwd("bob:x:1:1: , x:/h:/bin/sh"), std::nullopt);
  EXPECT_EQ(full_name_from_passwd("bob:x:1:1::/h:/bin/sh"), std::nullopt);
  // Six fields instead of seven: the line is refused although a name stands in the fifth.
  EXPECT_EQ(full_name_from_passwd("bob:x:1:1:Bob:/h"), std::nullopt);
  EXPECT_EQ(first_line_blanks_collapsed("  dev \r\nsecond\n"), "dev");
  EXPECT_EQ(collapse_blanks(" \t\n "), std::nullopt);

  Sandbox sb;
  auto state = AppState::create(sb.root, "h", "a", 4242);
  auto j = [&] {
    // The guard lives as long as this lambda, so HOME is missing for the one call, which then
    // reports "/"; the later checks run with the old environment back.
    EnvGuard env("HOME", std::nullopt);
    env.set("ONDREL_DATA_DIR", "  /data/ondrel ");
    return ws_info_json(state, {"dev", std::nullopt});
  }();
  EXPECT_EQ(j["hook_port"], 4242);
  EXPECT_EQ(j["home"], "/");
  EXPECT_EQ(j["data_dir"], "/data/ondrel");
  EXPECT_EQ(j["shell_dir"], (sb.root / "shell").string());
  EXPECT_TRUE(fs::is_directory(sb.root / "shell"));
  EXPECT_EQ(fs::status(sb.root / "shell").permissions() & fs::perms::all, fs::perms::owner_all);
  // One already there keeps the mode it has.
  fs::permissions(sb.root / "shell", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(app_shell_dir(sb.root), (sb.root / "shell").string());
  EXPECT_EQ(fs::status(sb.root / "shell").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(j["full_name"], nullptr);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"hook_port", "settings_path", "home", "data_dir", "queen_dir", "shell_dir",
                                            "login", "full_name"}));

  auto who = user_identity();
  EXPECT_FALSE(who.login.empty());
}

// ws_info answers on its own task: the data folder comes from what is known
// of the login environment, and no login shell is run for it.
TEST(AppInfo, TheDataFolderIsNotWaitedForOnTheLoginShell) {
  Sandbox sb;
  auto state = AppState::create(sb.root / "app", "h", "a", 4242);
  sb.set_env("HOME", sb.root.string());
  for (const char* v : {"ONDREL_DATA_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "ZDOTDIR"}) sb.set_env(v, std::nullopt);
  // Leaves a marker file if anything runs it, which the check for shell-ran relies on.
  sb.write("login-shell", "#!/bin/sh\ntouch '" + sb.path("shell-ran").string() + "'\n");
  fs::permissions(sb.path("login-shell"), fs::perms::owner_all);
  sb.set_env("SHELL", sb.path("login-shell").string());
  reset_login_env_cache();
  // With nothing captured and no variable set, the folder follows HOME, not the state's own root
  // in app.
  EXPECT_EQ(ws_info_json(state, {})["data_dir"], (sb.root / ".local/share/ondrel").string());
  EXPECT_FALSE(fs::exists(sb.path("shell-ran")));

  // Once the login environment is captured, its value counts.
  sb.set_env("SHELL", "/bin/bash");
  sb.write(".bash_profile", "export ONDREL_DATA_DIR=/from/login\n");
  ASSERT_TRUE(login_shell_env());
  EXPECT_EQ(ws_info_json(state, {})["data_dir"], "/from/login");
  reset_login_env_cache();
}

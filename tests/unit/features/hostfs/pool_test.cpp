// This computer's pool folders: is a project folder inside one of them?
#include "features/hostfs/pool.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app_api/app_state.hpp"
#include "features/remote/registry.hpp"
#include "support/command_call.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;

// Members are initialised in the order declared, so sandbox must precede root, and root must
// precede home and data.
struct Pool : ::testing::Test {
  testing::Sandbox sandbox;
  const fs::path& root = sandbox.root;
  fs::path home = root / "home", data = root / "data";
  void SetUp() override {
    fs::create_directories(home / "build/mac-lanes/p");
    fs::create_directories(home / "build/mac-lanes-old/p");
    fs::create_directories(root / "elsewhere/lanes/q");
    fs::create_directories(data);
  }
  std::optional<std::string> inside(const fs::path& cwd) { return mac_pool_folder_path(data, home.string(), cwd); }
};

TEST_F(Pool, DefaultPoolFolder) {
  EXPECT_EQ(inside(home / "build/mac-lanes/p"), (home / "build/mac-lanes/p").string());
  EXPECT_EQ(inside(home / "build/mac-lanes"), (home / "build/mac-lanes").string());
  // A sibling whose path merely begins with the same text, so a plain string prefix test would
  // accept it by mistake.
  EXPECT_EQ(inside(home / "build/mac-lanes-old/p"), std::nullopt);
  EXPECT_EQ(inside(home / "build/mac-lanes/missing"), std::nullopt);
  // Dots are resolved before comparing: two steps up from p is build, so this path names
  // mac-lanes-old.
  EXPECT_EQ(inside(home / "build/mac-lanes/p/../../mac-lanes-old"), std::nullopt);
}

TEST_F(Pool, TildeFolderLiesBelowTheHomeFolder) {
  HostRegistry r = default_host_registry();
  // The appended path is absolute, so the setting starts with "~//". Joining that path to home
  // with fs::path would discard home and match the real elsewhere folder, which the last
  // expectation rules out.
  r.mac_agents.folders = {"~/" + (root / "elsewhere").string()};
  ASSERT_TRUE(save_remote_hosts(data, r));
  fs::path below = home / (root / "elsewhere/r").relative_path();
  fs::create_directories(below);
  EXPECT_EQ(inside(below), below.string());
  EXPECT_EQ(inside(root / "elsewhere/lanes/q"), std::nullopt);
}

TEST_F(Pool, LinksAreComparedByTheirTargets) {
  HostRegistry r = default_host_registry();
  r.mac_agents.on = false;  // not consulted
  // A folder that does not exist must not keep the later ones from being tried.
  r.mac_agents.folders = {"/nonexistent/x", "~/lanes-link", (root / "elsewhere").string() + "/"};
  ASSERT_TRUE(save_remote_hosts(data, r));
  fs::create_directory_symlink(root / "elsewhere/lanes", home / "lanes-link");
  fs::create_directory_symlink(root / "elsewhere/lanes/q", home / "q-link");
  // The answer is the link's target, not the path that was asked about.
  EXPECT_EQ(inside(home / "q-link"), (root / "elsewhere/lanes/q").string());
  EXPECT_EQ(inside(root / "elsewhere"), (root / "elsewhere").string());
  // Saved folders replace the default pool rather than add to it.
  EXPECT_EQ(inside(home / "build/mac-lanes/p"), std::nullopt);

  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "hostfs"));
  d.manage(std::make_shared<AppState>(AppState::create(data, "h", "a", 1)));
  EXPECT_EQ(testing::call_command(d, "mac_pool_folder", Json{{"cwd", (root / "elsewhere/lanes/q").string()}}).value(),
            (root / "elsewhere/lanes/q").string());
  EXPECT_EQ(testing::call_command(d, "mac_pool_folder", Json{{"cwd", "/"}}).text, "null");
  // The length 2 keeps the NUL byte in the string. Cut at that byte, the path would name q, which
  // is in the pool.
  EXPECT_EQ(testing::call_command(d, "mac_pool_folder",
                                  Json{{"cwd", (root / "elsewhere/lanes/q").string() + std::string("\0x", 2)}})
                .text,
            "null");
  EXPECT_FALSE(testing::call_command(d, "mac_pool_folder", Json::object()).ok);
}

}  // namespace
}  // namespace ondrel

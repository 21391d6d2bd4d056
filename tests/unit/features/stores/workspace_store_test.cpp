#include "features/stores/workspace_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/sandbox.hpp"

using namespace ondrel;
using namespace ondrel::testing;
namespace fs = std::filesystem;

TEST(WorkspaceStore, SavesAsGivenAndProtectsDamagedFiles) {
  Sandbox s;
  auto path = s.root / "workspace.json";
  EXPECT_EQ(read_workspace_file(path), "");
  EXPECT_FALSE(write_workspace_file(path, "{nope"));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(s.root / "workspace.json.tmp"));
  for (const char* doc : {"[1, 2]", "7", "{\"sessions\": [ ]}"}) {
    ASSERT_TRUE(write_workspace_file(path, doc));
    EXPECT_EQ(read_workspace_file(path), doc);
  }
  s.write("workspace.json.tmp", "stale");
  ASSERT_TRUE(write_workspace_file(path, "{}"));
  EXPECT_EQ(read_workspace_file(path), "{}");

  write_text(path, "{\"sessions\": [\xff]}");
  EXPECT_EQ(read_workspace_file(path), "");
  EXPECT_TRUE(fs::exists(s.root / "workspace.json.damaged"));
  // A second damaged file goes beside the first, which stays as it was.
  write_text(path, "{\"sessions\": [");
  EXPECT_EQ(read_workspace_file(path), "");
  EXPECT_EQ(s.read("workspace.json.damaged"), "{\"sessions\": [\xff]}");
  EXPECT_EQ(s.read("workspace.json.damaged.1"), "{\"sessions\": [");
}

#include "features/stores/workspace_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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
  // Any JSON, however deep, is kept as given.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& doc : {std::string("[1, 2]"), std::string("7"), std::string("{\"sessions\": [ ]}"), deep}) {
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

// A workspace kept elsewhere behind a link loads; a damaged one behind the
// link is left where it is.
TEST(WorkspaceStore, ReadsThroughALink) {
  Sandbox s;
  auto path = s.root / "workspace.json";
  s.write("kept/workspace.json", "{\"sessions\": []}");
  fs::create_symlink(s.root / "kept" / "workspace.json", path);
  EXPECT_EQ(read_workspace_file(path), "{\"sessions\": []}");

  s.write("kept/workspace.json", "{\"sessions\": [");
  EXPECT_EQ(read_workspace_file(path), "");
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(s.read("kept/workspace.json"), "{\"sessions\": [");
  EXPECT_FALSE(fs::exists(s.root / "workspace.json.damaged"));
  EXPECT_FALSE(fs::exists(s.root / "kept" / "workspace.json.damaged"));
}

// A save that cannot rename onto the name (a folder that holds something
// has it) is refused and keeps the new document in the temporary file.
TEST(WorkspaceStore, AFailedRenameKeepsTheNewDocument) {
  Sandbox s;
  auto path = s.root / "workspace.json";
  s.write("workspace.json/inside", "x");
  EXPECT_FALSE(write_workspace_file(path, "{\"sessions\": []}"));
  EXPECT_EQ(s.read("workspace.json.tmp"), "{\"sessions\": []}");
  EXPECT_EQ(s.read("workspace.json/inside"), "x");
}

/*
 * Checks on real files in a sandbox how write_presence_marker() creates, keeps and repairs the
 * marker under a base folder. The steps of the first test build on each other, from skipping
 * through the first write to repair. The second puts links and a foreign owner in the way and
 * expects an error, with the link targets left untouched.
 */
#include "features/companion/setup/app_presence.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/sandbox.hpp"

using namespace ondrel;
namespace fs = std::filesystem;

namespace {

using ondrel::testing::mode_of;
using ondrel::testing::read_text;

const std::string kPresenceMarker = "{\"schema\":\"ondrel.app-presence/v1\",\"app\":\"ondrel-code\"}\n";

}  // namespace

TEST(PresenceMarker, WritesKeepsAndRepairs) {
  ondrel::testing::Sandbox sb;
  const fs::path& b = sb.root;
  EXPECT_EQ(write_presence_marker(false, b), PresenceOutcome::Skipped);
  EXPECT_FALSE(fs::exists(b / "app"));
  // A missing base folder is not created.
  EXPECT_EQ(write_presence_marker(true, b / "missing"), PresenceOutcome::Skipped);
  EXPECT_FALSE(fs::exists(b / "missing"));

  EXPECT_EQ(write_presence_marker(true, b), PresenceOutcome::Written);
  EXPECT_EQ(mode_of(b / "app"), 0700u);
  EXPECT_EQ(mode_of(b / "app/ondrel-code.json"), 0600u);
  EXPECT_EQ(read_text(b / "app/ondrel-code.json"), kPresenceMarker);
  EXPECT_EQ(write_presence_marker(true, b), PresenceOutcome::Unchanged);

  // The content is still right here, so the modes alone must lead to Written instead of Unchanged.
  chmod((b / "app/ondrel-code.json").c_str(), 0644);
  chmod((b / "app").c_str(), 0755);
  EXPECT_EQ(write_presence_marker(true, b), PresenceOutcome::Written);
  EXPECT_EQ(mode_of(b / "app"), 0700u);
  EXPECT_EQ(mode_of(b / "app/ondrel-code.json"), 0600u);

  std::ofstream(b / "app/ondrel-code.json") << "{\"schema\":\"old\"}";
  EXPECT_EQ(write_presence_marker(true, b), PresenceOutcome::Written);
  EXPECT_EQ(read_text(b / "app/ondrel-code.json"), kPresenceMarker);
}

TEST(PresenceMarker, LeavesLinksAndOtherAccountsAlone) {
  ondrel::testing::Sandbox sb;
  const fs::path& b = sb.root;
  fs::create_directories(b / "target");
  fs::create_directory_symlink(b / "target", b / "app");
  auto r = write_presence_marker(true, b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (b / "app").string() + ": a link, not a folder; left as it is");
  EXPECT_TRUE(fs::is_empty(b / "target"));

  // Removes the link itself, not its target, to make room for a real folder.
  fs::remove(b / "app");
  fs::create_directory(b / "app");
  std::ofstream(b / "elsewhere") << "keep";
  fs::create_symlink(b / "elsewhere", b / "app/ondrel-code.json");
  r = write_presence_marker(true, b);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("a link, not the marker"), std::string::npos);
  EXPECT_EQ(read_text(b / "elsewhere"), "keep");

  // Only root can give the folder to another account, so other users skip this part. The link goes
  // first, or its error could come before the one about the owner.
  if (geteuid() == 0) {
    fs::remove(b / "app/ondrel-code.json");
    chown((b / "app").c_str(), 65534, 65534);
    r = write_presence_marker(true, b);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("it belongs to another account"), std::string::npos);
  }
}

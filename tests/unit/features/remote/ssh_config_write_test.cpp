// The writer of the person's ssh files: whole writes, backups beside the
// real file, links followed to the file they name.
#include "features/remote/ssh_config_write.hpp"

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;

TEST(SshConfigWrite, BackupsGetFreshNamesAndTheTemporaryFileIsGone) {
  testing::Sandbox sb;
  auto file = sb.write("config", "v1");
  // The answer has two layers: the outer one tells whether the write worked, the inner one holds
  // the backup's path if one was made. Both must be checked before a path is read with two stars.
  auto b1 = ssh_config_write_with_backup(file, "v2", true);
  auto b2 = ssh_config_write_with_backup(file, "v3", true);
  auto b3 = ssh_config_write_with_backup(file, "v4", true);
  ASSERT_TRUE(b1 && b2 && b3);
  ASSERT_TRUE(*b1 && *b2 && *b3);
  // Each backup holds what stood in the file just before its own write, so the backups trail one
  // version behind: v1, v2 and v3, while the file ends at v4.
  EXPECT_EQ(testing::read_text(**b1), "v1");
  EXPECT_EQ(testing::read_text(**b2), "v2");
  EXPECT_EQ(testing::read_text(**b3), "v3");
  EXPECT_NE(**b1, **b2);
  EXPECT_NE(**b2, **b3);
  EXPECT_EQ(sb.read("config"), "v4");
  EXPECT_EQ(testing::mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(sb.root / ".config.cloud-tmp"));
  // With no earlier file there is nothing to back up: the write still succeeds, and only the inner
  // value is empty.
  auto none = ssh_config_write_with_backup(sb.root / "new", "x", true);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(SshConfigWrite, ALeftoverTemporaryLinkIsNotFollowed) {
  testing::Sandbox sb;
  auto victim = sb.write("victim", "keep");
  // The link sits at the name the writer uses for its temporary file. Opening that name as it
  // stands would write through the link into "victim".
  fs::create_symlink(victim, sb.root / ".config.cloud-tmp");
  ASSERT_TRUE(ssh_config_write_with_backup(sb.root / "config", "new", false));
  EXPECT_EQ(sb.read("victim"), "keep");
  EXPECT_EQ(sb.read("config"), "new");
}

TEST(SshConfigWrite, AFailedWriteChangesNothing) {
  testing::Sandbox sb;
  auto file = sb.write("ro/config", "old");
  fs::permissions(sb.root / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  auto r = ssh_config_write_with_backup(file, "new", true);
  EXPECT_FALSE(r);
  // The backup is tried before the file is touched, so it is the step that fails here, and the
  // message names the file by its last part only.
  EXPECT_EQ(r.error(), "No backup of config could be made (Permission denied (os error 13)); nothing was changed.");
  EXPECT_EQ(testing::read_text(file), "old");
}

TEST(SshConfigWrite, FailuresAnswerTheSystemTextWithItsNumber) {
  struct Case {
    const char* planted;  // a folder made before the write
    bool keep_backup;
    const char* answer;
  };
  // "config/x" makes "config" itself a folder: without a backup the rename onto it fails, with one
  // the copy fails earlier. In the first case a folder that is not empty holds the temporary name.
  for (const Case& c : {
           Case{".config.cloud-tmp/x", false, "File exists (os error 17)"},
           Case{"config/x", false, "Is a directory (os error 21)"},
           Case{"config/x", true,
                "No backup of config could be made (Invalid argument (os error 22)); nothing was changed."},
       }) {
    SCOPED_TRACE(std::string(c.planted) + (c.keep_backup ? " with a backup" : ""));
    testing::Sandbox sb;
    fs::create_directories(sb.root / c.planted);
    auto r = ssh_config_write_with_backup(sb.root / "config", "new", c.keep_backup);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.answer);
    EXPECT_TRUE(fs::is_directory(sb.root / c.planted));
    // A temporary file that could not be renamed is not left behind.
    EXPECT_EQ(fs::exists(sb.root / ".config.cloud-tmp"), std::string_view(c.planted).starts_with(".config.cloud-tmp"));
  }
}

TEST(ResolveSymlinkChain, FollowsRelativeLinksAndStopsAtLoops) {
  testing::Sandbox sb;
  sb.write("d/real", "x");
  fs::create_symlink("d/real", sb.root / "l1");
  fs::create_symlink("l1", sb.root / "l2");
  // l2 leads to l1 and that to d/real; each relative target is read from the folder of its link,
  // not from the working directory.
  EXPECT_EQ(resolve_symlink_chain(sb.root / "l2"), sb.root / "d/real");
  EXPECT_EQ(resolve_symlink_chain(sb.root / "missing"), sb.root / "missing");
  // This link names itself. The call must come back with a path instead of following it for ever.
  fs::create_symlink("loop", sb.root / "loop");
  EXPECT_EQ(resolve_symlink_chain(sb.root / "loop"), sb.root / "loop");
}

}  // namespace
}  // namespace ondrel

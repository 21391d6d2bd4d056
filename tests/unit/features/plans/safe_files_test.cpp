// The safe file helpers: opens that refuse links and second hard links, and
// whole-file writes here and on the test host.
#include "features/plans/safe_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/files.hpp"
#include "features/hostfs/service.hpp"
#include "support/hostile_files.hpp"
#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;
using testing::SshRig;

TEST(SafeFiles, OpenRefusesLinksAndSecondLinks) {
  Sandbox d;
  d.write("real/a/f.txt", "x");
  fs::create_directory_symlink(d.root / "real", d.root / "root-link");
  EXPECT_TRUE(open_nofollow(d.root / "root-link", {"a"}, "f.txt"));  // the root itself may be a link
  fs::create_directory_symlink(d.root / "real/a", d.root / "real/b");
  // Below the root the rule is stricter: a folder on the way that is a link is refused, even
  // though it leads to the same file.
  EXPECT_FALSE(open_nofollow(d.root / "real", {"b"}, "f.txt"));
  fs::create_symlink(d.root / "real/a/f.txt", d.root / "real/a/g.txt");
  EXPECT_FALSE(open_nofollow(d.root / "real", {"a"}, "g.txt"));
  // The second name lies outside `real`, and the file is opened by its first name. It is refused
  // all the same, because the link count belongs to the file and not to the name.
  fs::create_hard_link(d.root / "real/a/f.txt", d.root / "second");
  EXPECT_FALSE(open_nofollow(d.root / "real", {"a"}, "f.txt"));
  fs::remove(d.root / "second");
  // With the count back at one the same file opens again, so the second link was the sole reason.
  EXPECT_TRUE(open_nofollow(d.root / "real", {"a"}, "f.txt"));
  // Opening a pipe for reading normally waits for a writer, so the refusal must also come without
  // hanging.
  for (auto kind : {testing::Hostile::pipe, testing::Hostile::link_to_zero, testing::Hostile::folder}) {
    testing::plant_hostile(kind, d.root / "real/a/h", 0);
    EXPECT_FALSE(open_nofollow(d.root / "real", {"a"}, "h")) << testing::hostile_name(kind);
    fs::remove_all(d.root / "real/a/h");
  }
}

TEST(SafeFiles, WriteHereMakesFoldersTakesTheModeAndLeavesNoTemporaryFile) {
  HostFileService host_files;
  Sandbox d;
  d.write("private", "p");
  // Mode 0600 differs from what a new file usually gets, so finding it on the result proves that
  // it came from this source file.
  fs::permissions(d.root / "private", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  const std::string path = (d.root / "x/y/notes.json").string();
  // The last argument allows missing folders, here x and y, to be made; with false the write into
  // `gone` further down fails and creates nothing.
  auto written = hostfs_write_file(host_files, std::nullopt, path, "hello", (d.root / "private").string(), true);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(testing::read_text(path), "hello");
  EXPECT_EQ(written->size, 5u);
  EXPECT_TRUE(written->file);
  EXPECT_EQ(written->real, fs::canonical(path).string());
  EXPECT_EQ(testing::mode_of(path), 0600u);
  // One entry in the folder means that only notes.json is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.root / "x/y"), fs::directory_iterator()), 1);

  // Without a source (or with one that cannot be read) the file is an
  // ordinary new one: 0666 less the umask.
  const mode_t old_mask = ::umask(022);
  for (const auto& source : {std::optional<std::string>(), std::optional((d.root / "missing").string())}) {
    const std::string plain = (d.root / "x/plain.json").string();
    ASSERT_TRUE(hostfs_write_file(host_files, std::nullopt, plain, "p", source, false));
    EXPECT_EQ(testing::mode_of(plain), 0644u) << source.value_or("no source");
    // Removed so that the second round also creates a new file instead of replacing one that
    // already has a mode.
    fs::remove(plain);
  }
  ::umask(old_mask);

  EXPECT_FALSE(hostfs_write_file(host_files, std::nullopt, (d.root / "gone/f").string(), "x", std::nullopt, false));
  EXPECT_FALSE(fs::exists(d.root / "gone"));
}

TEST(SafeFiles, WriteOnAHost) {
  HostFileService host_files;
  ONDREL_REQUIRE_SSH_RIG(rig);
  rig->use();
  const std::string s = rig->scratch();
  rig->host_bash("cd ~/" + s + " && printf p > private && chmod 600 private");
  const std::string path = rig->home() + "/" + s + "/w/v/notes.txt";
  auto written = hostfs_write_file(host_files, SshRig::kAlias, path, "over there", rig->home() + "/" + s + "/private",
                                   true);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->real, path);
  EXPECT_EQ(written->size, 10u);
  // The text has no line break at its end, so the output of `cat` and the mode from `stat` run
  // together.
  EXPECT_EQ(rig->host_bash("cat " + path + " && stat -c %a " + path), "over there600\n");
  // The next cached read goes back to the host.
  ASSERT_TRUE(read_file_capped(host_files, SshRig::kAlias, path, 100));
  // The read just before fills the cache with the old text; the write has to make that copy
  // unusable, or the next read would still return "over there".
  ASSERT_TRUE(hostfs_write_file(host_files, SshRig::kAlias, path, "again", std::nullopt, false));
  EXPECT_EQ(**read_file_capped(host_files, SshRig::kAlias, path, 100), "again");
}

}  // namespace
}  // namespace ondrel

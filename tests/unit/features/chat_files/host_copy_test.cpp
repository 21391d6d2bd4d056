// Copying attachments to a session's folder on the rig's host.
#include "features/chat_files/host_copy.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/sandbox.hpp"
#include "support/ssh_rig.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::SshRig;

// The file has to exist before resize_file can change its size, so it is created empty first.
// Growing it this way gives a file of n bytes without writing any content.
void make_sized(const fs::path& p, uint64_t n) {
  std::ofstream(p, std::ios::binary).close();
  fs::resize_file(p, n);
}

// The first line that starts with the marker decides the result. Its trailing space and carriage
// return are cut off, and a relative path there gives nullopt even though a later marker line
// holds an absolute one.
TEST(HostCopy, MarkerLine) {
  EXPECT_EQ(parse_att_line("Welcome!\r\nlast login\nATT /home/u/x \r\nATT /other\n"), "/home/u/x");
  EXPECT_EQ(parse_att_line("ATT relative\nATT /later\n"), std::nullopt);
  EXPECT_EQ(parse_att_line("nothing"), std::nullopt);
}

TEST(HostCopy, RefusedBeforeAnythingIsSent) {
  testing::Sandbox s;
  const auto a = s.root / "a.bin", b = s.root / "b.bin", c = s.root / "c.bin", d = s.root / "d.bin";
  // Three files of 20971520 bytes make 62914560, which is exactly 60 * 1048576 and so the limit
  // itself. The single byte of d goes over it, yet the total still prints as 60.0 MB.
  for (auto& p : {a, b, c}) make_sized(p, 20971520);
  make_sized(d, 1);
  // The path is missing too, so getting the host's sentence shows that the host is checked before
  // the files.
  EXPECT_EQ(copy_files_to_host("-oProxyCommand=x", "s1", {(s.root / "missing").string()}).error().sentence,
            "invalid host");
  EXPECT_EQ(copy_files_to_host("h", "a_b", {}).error().sentence, "invalid session id");
  EXPECT_EQ(copy_files_to_host("h", "s1", {s.root.string()}).error().sentence,
            s.root.filename().string() + " is not a file: a session on h gets files only.");
  EXPECT_EQ(copy_files_to_host("h", "s1", {a.string(), b.string(), c.string(), d.string()}).error().sentence,
            "These files are 60.0 MB together: one message takes up to 60.0 MB. Send them in two messages.");

  const auto notes = s.write("notes.txt", "secret");
  // Strings with a zero byte inside need explicit lengths, or they would end at that byte:
  // "\0.png" is 5 bytes, and the full name is 9 + 1 + 4 = 14.
  struct Case {
    std::string id;
    std::vector<std::string> paths;
    std::string sentence;
  } cases[] = {
      // Bytes above 127 are letters in a single-byte locale, never here.
      {"s\xc3\xaa", {}, "invalid session id"},
      // The system would read notes.txt for this path.
      {"s1",
       {notes.string() + std::string("\0.png", 5)},
       std::string("notes.txt\0.png", 14) + ": the file is not there (moved or deleted?)."},
      // A file that opens but cannot be read fails before the next is looked at.
      {"s1", {"/proc/self/mem", (s.root / "missing").string()}, "mem: Input/output error"},
  };
  // The number of paths tells the cases apart in a failure message: 0, 1 and 2 in table order.
  for (const auto& c : cases)
    EXPECT_EQ(copy_files_to_host("h", c.id, c.paths).error().sentence, c.sentence) << c.paths.size();
}

TEST(HostCopy, OnTheRigHost) {
  ONDREL_REQUIRE_SSH_RIG(rig);
  rig->use();
  testing::Sandbox s;
  const auto one = s.write("one.txt", "hello\n");
  const auto two = s.write("it's here.png", std::string("\0\x01\x02PNG", 6));
  auto copied = copy_files_to_host(SshRig::kAlias, "sess-1", {one.string(), two.string()});
  ASSERT_TRUE(copied) << copied.error();
  ASSERT_EQ(copied->size(), 2u);
  const std::string folder = rig->home() + "/.local/share/reror-oradod/att/sess-1";
  EXPECT_TRUE((*copied)[0].starts_with(folder + "/")) << (*copied)[0];
  // Each copied name ends with the file's position in the list and then its own name, with the
  // apostrophe and the space turned into hyphens.
  EXPECT_TRUE((*copied)[0].ends_with("-0-one.txt"));
  EXPECT_TRUE((*copied)[1].ends_with("-1-it-s-here.png"));
  // One command reads the folder's mode, the file's mode and its bytes, so a zero byte lost on the
  // way would show. tr squeezes the padding that od puts between columns.
  EXPECT_EQ(rig->host_bash("stat -c %a " + folder + "; stat -c %a '" + (*copied)[1] + "'; od -An -c '" + (*copied)[1] +
                           "' | tr -s ' '"),
            "700\n600\n \\0 001 002 P N G\n");
  // An empty list is a success with no paths, not an error.
  EXPECT_EQ(copy_files_to_host(SshRig::kAlias, "sess-1", {})->size(), 0u);

  // ssh's own failure is explained; a banner before the marker is skipped.
  EXPECT_EQ(copy_files_to_host(SshRig::kRefused, "sess-1", {one.string()})
                .error()
                .sentence.find(std::string(SshRig::kRefused) + " cannot be reached"),
            0u);
  const std::string env = "~/.local/share/reror-oradod/path.env";
  // The existing file is kept aside, and the semicolon lets the command go on when there is none
  // to copy.
  rig->host_bash("cp " + env + " " + env +
                 ".kept 2>/dev/null; mkdir -p ~/.local/share/reror-oradod && printf "
                 "'echo Welcome to the rig\\nexport PATH=\"$PATH\"\\n' > " +
                 env);
  auto bannered = copy_files_to_host(SshRig::kAlias, "sess-2", {one.string()});
  // The old file is put back before the result is asserted, because a failed ASSERT returns from
  // the test at once and would leave the banner on the host.
  rig->host_bash("rm -f " + env + "; mv " + env + ".kept " + env + " 2>/dev/null; true");
  ASSERT_TRUE(bannered) << bannered.error();
  EXPECT_TRUE((*bannered)[0].starts_with(rig->home() + "/.local/share/reror-oradod/att/sess-2/"));

  // A file where the session's folder should be: the script's own error.
  rig->host_bash("touch ~/.local/share/reror-oradod/att/sess-3");
  auto failed = copy_files_to_host(SshRig::kAlias, "sess-3", {one.string()});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().sentence.starts_with("Could not copy the files to rig: mkdir: ")) << failed.error();
}

}  // namespace
}  // namespace ondrel

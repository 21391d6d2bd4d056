/*
 * Builds small project trees and checks which files anchor_file_preview shows and how it words
 * each refusal. One test reads through a local HostFileService, the other through the file service
 * of a transport given a temporary home, as if on a host. Links are judged by their target, not by
 * where they lie. The first test ends with requests sent through the knowledge_anchor_file
 * command.
 */
#include "features/intel/anchor.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "features/hostfs/service.hpp"
#include "support/command_call.hpp"
#include "support/host_files_state.hpp"
#include "support/hostfs_test_support.hpp"
#include "support/sandbox.hpp"

namespace ondrel::intel {
namespace {

namespace fs = std::filesystem;

TEST(AnchorPreview, ReadsOnlySmallTextFilesInsideTheProject) {
  HostFileService files;
  testing::Sandbox box;
  fs::path project = box.mkdir("proj");
  box.mkdir("proj/src");
  box.mkdir("other");
  box.write("proj/src/main.rs", "fn main() {}\n");
  box.write("other/secret", "outside");
  // The cap itself is still allowed: a file of kPreviewByteCap bytes is shown whole, one byte more
  // is refused.
  box.write("proj/exact", std::string(kPreviewByteCap, 'a'));
  box.write("proj/over", std::string(kPreviewByteCap + 1, 'a'));
  // The length is given because a plain C string would end at the zero byte, and that byte is what
  // makes this file unfit for preview.
  box.write("proj/bin", std::string("ab\0cd", 5));
  box.write("proj/bad", "ok \xff end");
  box.write("proj/empty", "");
  fs::create_symlink(box.root / "other/secret", project / "link");
  fs::create_symlink(project / "src/main.rs", project / "inner-link");
  // A socket cannot be opened as a file at all; it is still no file.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (project / "sock").string();
  // strcpy does not check the fixed sun_path array. Strictly less leaves room for the closing
  // zero, so a deep sandbox path stops the test here instead of writing past the end.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Answers carry resolved paths; comparing with the raw sandbox path would fail wherever the
  // temporary folder itself lies behind a link.
  const std::string root = fs::canonical(project).string();
  auto preview = [&](const std::string& path) {
    return anchor_file_preview(files, std::nullopt, project.string(), path);
  };

  EXPECT_EQ(preview("src/main.rs").dump(),
            Json({{"ok", true}, {"path", root + "/src/main.rs"}, {"content", "fn main() {}\n"}}).dump());
  EXPECT_EQ(preview(root + "/src/main.rs")["ok"], true);
  EXPECT_EQ(preview("inner-link")["path"], root + "/src/main.rs");
  EXPECT_EQ(preview("exact")["content"].get<std::string>().size(), kPreviewByteCap);
  // An invalid byte does not refuse a file; \xff becomes U+FFFD in the text.
  EXPECT_EQ(preview("bad")["content"], "ok \ufffd end");
  EXPECT_EQ(preview("empty")["content"], "");
  struct Case {
    std::string path;
    std::string answer;
  };
  // The two answers that suggest opening the file carry its resolved path; the others carry none.
  // The path with a zero byte is passed at its full 14 characters: cut at that byte it would name
  // src/main.rs and succeed.
  const std::vector<Case> refusals{
      {"../other/secret", R"({"ok":false,"reason":"Outside the project folder."})"},
      {"link", R"({"ok":false,"reason":"Outside the project folder."})"},
      {(box.root / "other/secret").string(), R"({"ok":false,"reason":"Outside the project folder."})"},
      {"src", R"({"ok":false,"reason":"Not a file."})"},
      {"sock", R"({"ok":false,"reason":"Not a file."})"},
      {"gone.rs", R"({"ok":false,"missing":true,"reason":"This file no longer exists."})"},
      {std::string("src/main.rs\0/x", 14), R"({"ok":false,"missing":true,"reason":"This file no longer exists."})"},
      {"over", R"({"ok":false,"path":")" + root + R"(/over","reason":"Too large to preview here. Open it instead."})"},
      {"bin",
       R"({"ok":false,"path":")" + root + R"(/bin","reason":"No preview for this file type. Open it instead."})"},
  };
  for (const auto& c : refusals) EXPECT_EQ(preview(c.path).dump(), c.answer) << c.path;
  ::close(sock);
  EXPECT_EQ(anchor_file_preview(files, std::nullopt, (box.root / "nope").string(), "x")["reason"], "folder not found");

  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "intel"));
  testing::hand_host_files(d, files, box.root);
  // Through the command a bad host is still a successful call, whose value says ok false.
  auto bad_host = testing::call_command(d, "knowledge_anchor_file",
                                        {{"cwd", project.string()}, {"path", "src/main.rs"}, {"host", "-x"}});
  EXPECT_EQ(bad_host.value().dump(), R"({"ok":false,"reason":"invalid host"})");
  // A folder that names none is answered, not refused.
  auto nul_folder = testing::call_command(d, "knowledge_anchor_file",
                                          {{"cwd", project.string() + std::string("\0x", 2)}, {"path", "src/main.rs"}});
  EXPECT_EQ(nul_folder.value().dump(), R"({"ok":false,"reason":"folder not found"})");
}

// On a host the file service does not look past its own folders; what lies
// beyond them is outside the project, not gone.
TEST(AnchorPreview, HostTargetBeyondTheServiceFoldersIsOutside) {
  testing::TempHome h;
  h.write("src/p/main.rs", "fn main() {}\n");
  fs::create_symlink("/etc/hosts", h.path("src/p/notes.txt"));
  testing::LocalTransport t(h.home());
  const std::string folder = h.path("src/p");
  auto preview = [&](const std::string& path) {
    return anchor_file_preview(t.files(), testing::kHost, folder, path).dump();
  };
  struct Case {
    std::string path;
    std::string answer;
  };
  // notes.txt lies in the folder but links out of it, and the climbing path leaves it by name;
  // both must read as outside, while gone.rs is reported missing.
  const std::vector<Case> cases{
      {"main.rs", Json({{"ok", true}, {"path", folder + "/main.rs"}, {"content", "fn main() {}\n"}}).dump()},
      {"notes.txt", R"({"ok":false,"reason":"Outside the project folder."})"},
      {"../../../../../../etc/hosts", R"({"ok":false,"reason":"Outside the project folder."})"},
      {"gone.rs", R"({"ok":false,"missing":true,"reason":"This file no longer exists."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(preview(c.path), c.answer) << c.path;
}

}  // namespace
}  // namespace ondrel::intel

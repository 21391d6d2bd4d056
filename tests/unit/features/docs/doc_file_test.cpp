// One project file for the docs preview: its kinds, and the paths it
// refuses (outside the project, absolute, through a link that leads out),
// here and on a host.
#include "features/docs/doc_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/registration.hpp"
#include "app_api/dispatch.hpp"
#include "features/hostfs/service.hpp"
#include "support/command_call.hpp"
#include "support/host_files_state.hpp"
#include "support/hostfs_test_support.hpp"
#include "support/sandbox.hpp"

namespace ondrel::docs {
namespace {

namespace fs = std::filesystem;

TEST(DocFile, KindsOfFiles) {
  HostFileService host_files;
  testing::Sandbox box;
  const std::string proj = box.mkdir("proj").string();
  box.write("proj/src/main.rs", "fn main() {}\n");
  box.write("proj/docs/guide.md", "# Guide\n");
  box.write("proj/shot.png", std::string("\x89PNG\r\n", 6));
  box.write("proj/blob.bin", std::string("\xff\xfe\x00", 3));
  box.write("proj/big.txt", std::string(kDocTextMax + 1, 'x'));
  box.write("proj/odd.\xff", "plain\n");
  box.mkdir("proj/sub");
  ASSERT_EQ(::mkfifo((proj + "/pipe").c_str(), 0600), 0);
  fs::create_symlink("loop", box.path("proj/loop"));
  fs::create_symlink("docs/guide.md", box.path("proj/guide"));

  struct Case {
    std::string path;
    const char* kind;
    const char* mime;
  };
  const Case cases[] = {
      {"./src/main.rs", "text", "rs"},
      {" docs/guide.md ", "text", "md"},
      {"shot.png", "image", "image/png"},
      {"blob.bin", "binary", "bin"},
      {"big.txt", "too_large", ""},
      // An extension that is no text is none.
      {"odd.\xff", "text", ""},
      {"sub", "dir", ""},
      {"src/nope.rs", "missing", ""},
      {"src/main.rs/x", "missing", ""},
      {".", "dir", ""},
      {"./.", "dir", ""},
      {"loop", "missing", ""},
      {std::string(300, 'n'), "missing", ""},
      // A link is read as the file it leads to.
      {"guide", "text", "md"},
      // Cut at the NUL the name would be src/main.rs, which is there.
      {std::string("src/main.rs\0junk", 16), "missing", ""},
  };
  for (const auto& c : cases) {
    auto r = read_doc_file(host_files, std::nullopt, proj, c.path);
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    EXPECT_EQ(r->kind, c.kind) << c.path;
    EXPECT_EQ(r->mime, c.mime) << c.path;
  }
  // A pipe is refused unread, as the read of anything but a file is.
  EXPECT_EQ(read_doc_file(host_files, std::nullopt, proj, "pipe").error().sentence, "not a file");
  auto text = read_doc_file(host_files, std::nullopt, proj, "src/main.rs");
  EXPECT_EQ(text->to_json(), Json::parse(R"({"kind":"text","mime":"rs","content":"fn main() {}\n","size":13})"));
  EXPECT_EQ(read_doc_file(host_files, std::nullopt, proj, "shot.png")->content, "iVBORw0K");
}

TEST(DocFile, RefusesPathsThatLeaveTheProject) {
  HostFileService host_files;
  testing::Sandbox box;
  const std::string proj = box.mkdir("proj").string();
  box.write("outside.txt", "secret\n");
  box.write("proj/in.txt", "in\n");
  fs::create_symlink(box.path("outside.txt"), box.path("proj/out-link"));
  fs::create_symlink(box.root, box.path("proj/up"));
  fs::create_symlink("in.txt", box.path("proj/in-link"));
  fs::create_symlink("gone.txt", box.path("proj/dangling"));
  fs::create_symlink(box.path("proj"), box.path("proj/self"));
  for (const char* bad : {"../outside.txt", "/etc/hosts", "", "  ", "./", "a/../../outside.txt", "out-link",
                          "up/outside.txt", "up/proj/../outside.txt"})
    EXPECT_EQ(read_doc_file(host_files, std::nullopt, proj, bad).error().sentence, kNotInside) << bad;
  // Links that stay inside are followed; one that leads nowhere is missing.
  EXPECT_EQ(read_doc_file(host_files, std::nullopt, proj, "in-link")->content, "in\n");
  EXPECT_EQ(read_doc_file(host_files, std::nullopt, proj, "self/in.txt")->content, "in\n");
  EXPECT_EQ(read_doc_file(host_files, std::nullopt, proj, "dangling")->kind, "missing");
  // A project folder that is a file has nothing below it.
  EXPECT_EQ(read_doc_file(host_files, std::nullopt, box.path("proj/in.txt").string(), "a.md")->kind, "missing");
  // A missing folder is reported before anything the path has wrong.
  for (const char* path : {"in.txt", "../x", ""})
    EXPECT_EQ(read_doc_file(host_files, std::nullopt, (box.root / "gone").string(), path).error().sentence,
              "folder not found")
        << path;

  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "docs"));
  testing::hand_host_files(d, host_files);
  auto call = [&](Json body) { return testing::call_command(d, "doc_file", body); };
  EXPECT_EQ(call({{"cwd", proj}, {"path", "in.txt"}}).value()["content"], "in\n");
  auto refused = call({{"cwd", proj}, {"path", "../outside.txt"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, kNotInside);
  EXPECT_EQ(call({{"cwd", proj}, {"path", "in.txt"}, {"host", "-x"}}).text, "invalid host");
}

// The host's file service, whose first look at each path ending in
// "/flaky" fails (as a slow or dropped answer would) and whose later looks
// answer.
HostfsTransport flaky_looks(const std::string& home) {
  return testing::patched_service(home,
                                  "_stat, _failed = OPS['stat'], set()\n"
                                  "def _flaky(req, body):\n"
                                  "    for p in req.get('paths') or []:\n"
                                  "        if isinstance(p, str) and p.endswith('/flaky') and p not in _failed:\n"
                                  "            _failed.add(p)\n"
                                  "            raise OSError('slow')\n"
                                  "    return _stat(req, body)\n"
                                  "OPS['stat'] = _flaky\n");
}

TEST(DocFile, OnAHostOnlyFilesInsideTheProjectAreRead) {
  testing::TempHome h;
  h.write("src/outside.txt", "secret\n");
  h.write("src/proj/in.txt", "in\n");
  fs::create_directories(h.path("src/proj/sub"));
  fs::create_symlink(h.path("src/outside.txt"), h.path("src/proj/out-link"));
  fs::create_symlink(h.path("src/outside.txt"), h.path("src/proj/flaky"));
  HostFileService files(flaky_looks(h.home()));
  const std::string proj = h.path("src/proj");

  struct Case {
    const char* path;
    const char* kind;     // empty for a refusal
    const char* refusal;  // the refusal's text
  };
  const Case cases[] = {
      {"./in.txt", "text", ""},
      {"sub", "dir", ""},
      {"gone.txt", "missing", ""},
      {"out-link", "", kNotInside},
      {"../outside.txt", "", kNotInside},
      // A look at the file that gets no answer finds nothing there and
      // reads nothing; the next look answers and the link out is refused.
      {"flaky", "missing", ""},
      {"flaky", "", kNotInside},
  };
  for (const auto& c : cases) {
    auto r = read_doc_file(files, testing::kHost, proj, c.path);
    if (*c.kind) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(r->kind, c.kind) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path << ": " << r->content;
      EXPECT_EQ(r.error().sentence, c.refusal) << c.path;
    }
  }
  EXPECT_EQ(read_doc_file(files, testing::kHost, proj, "in.txt")->content, "in\n");
  EXPECT_EQ(read_doc_file(files, testing::kHost, h.path("src/none"), "in.txt").error().sentence, "folder not found");
}

}  // namespace
}  // namespace ondrel::docs

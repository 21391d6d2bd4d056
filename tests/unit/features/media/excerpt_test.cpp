// The first lines of a session's files for the file cards.
#include "features/media/excerpt.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "features/hostfs/service.hpp"
#include "features/media/cache.hpp"
#include "features/media/withhold.hpp"
#include "features/media_paths/media.hpp"
#include "support/sandbox.hpp"

namespace ondrel::media {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

// Checks the excerpts shown on file cards: the kind by name, where a text is cut, what counts as
// binary, and how missing, refused, secret and unreadable files are answered. Most tests go
// through media_excerpt, which decides whether a file may be shown; some call read_text_excerpt
// directly to meet a file that such a check would have stopped. The line helper counts the newline
// in the width, so 32 lines of width 1000 are 32,000 bytes, and a cut text is one byte shorter for
// its dropped last newline.
std::string lines(int n, size_t width = 1) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::string(width - 1, 'x') + "\n";
  return s;
}

class MediaExcerpt : public ::testing::Test {
 protected:
  HostFileService host_files;
  void SetUp() override {
    forget_withhold_answers_for_tests();
    set_media_data_dir_for_tests(box.path("data"));
    folder = box.mkdir("proj").string();
  }
  void TearDown() override {
    // The override is process-wide and points into this test's sandbox, so it must be gone before
    // the sandbox is.
    set_media_data_dir_for_tests(std::nullopt);
    forget_withhold_answers_for_tests();
  }
  // Lets every file through, so anything hidden in these tests is hidden by its name.
  const CtxReadAsker shown = [](const auto&, const auto&, const Json&, const std::string&) {
    return WithholdVerdict::shown;
  };
  Json excerpt(const std::string& name, std::string_view content) {
    box.write("proj/" + name, content);
    auto r = media_excerpt(host_files, folder, "s1", name, std::nullopt, shown);
    EXPECT_TRUE(r) << r.error();
    // A failure gives null JSON, so that the error is reported without reading a value that is not
    // there.
    return r ? write_record(*r) : Json();
  }
  Sandbox box;
  std::string folder;
};

TEST_F(MediaExcerpt, KindsByName) {
  struct Case {
    const char* path;
    const char* kind;
  } cases[] = {{"/p/Makefile", "text"}, {"/p/a.GRAPHQL", "text"}, {"/p/data.bin", "file"}, {"/p/photo.jpg", "image"},
               {"/p/x.svg", "svg"},     {"/p/r.pdf", "pdf"},      {"/p/README", "text"},   {"/p/.bashrc", "file"}};
  // Makefile and README are known as texts without an extension, while .bashrc is just a file.
  for (const auto& c : cases) EXPECT_EQ(excerpt_kind_for_path(c.path), c.kind) << c.path;
}

TEST_F(MediaExcerpt, TextsStopAtTwoHundredLinesOrTheLastWholeLine) {
  struct Case {
    std::string content;
    // The third row shows the byte limit: 32,768 bytes hold 32 whole lines of 1000, so the text is
    // 31,999 bytes long.
    std::string text;
    // Dropping line ends at the close of the text is no truncation, as the last row shows.
    bool truncated;
  } cases[] = {
      {lines(10, 3), lines(10, 3).substr(0, 10 * 3 - 1), false},
      {lines(300, 2), lines(200, 2).substr(0, 200 * 2 - 1), true},
      {lines(100, 1000), lines(32, 1000).substr(0, 32 * 1000 - 1), true},
      {"", "", false},
      {"one line\r\n\n", "one line", false},
  };
  for (const auto& c : cases) {
    Json j = excerpt("notes.md", c.content);
    EXPECT_EQ(j["text"], c.text) << c.content.size();
    EXPECT_EQ(j["truncated"], c.truncated) << c.content.size();
    EXPECT_EQ(j["binary"], false);
    // The size is that of the whole file, 100,000 bytes for the third row, however short the
    // excerpt is.
    EXPECT_EQ(j["size"], c.content.size());
  }
}

TEST_F(MediaExcerpt, BinaryOnlyWhenTheBytesAreNotText) {
  // "é" split by the 32,768-byte limit is not binary.
  std::string split = std::string(32767, 'a') + "\xc3\xa9" + "tail";
  // The first byte of "é" is number 32,768, the last one read, and its second byte falls outside.
  Json j = excerpt("split.txt", split);
  EXPECT_EQ(j["binary"], false);
  EXPECT_EQ(j["truncated"], true);
  // Only a byte that can begin a character counts as cut off when it ends
  // the bytes read; any other byte there is not text.
  struct Last {
    const char* bytes;
    bool binary;
  } lasts[] = {{"\xc3\xa9", false}, {"\xf0\x9f\x98\x80", false}, {"\xfc", true}, {"\x80", true}, {"\xff", true},
               {"\xc0", true}};
  for (const auto& c : lasts) {
    // 32,000 bytes of whole lines and 767 letters put the first tested byte at number 32,768,
    // again the last one read.
    std::string content = lines(32, 1000) + std::string(767, 'a') + c.bytes + lines(10, 1000);
    Json last = excerpt("last.txt", content);
    EXPECT_EQ(last["binary"], c.binary) << static_cast<int>(static_cast<unsigned char>(c.bytes[0]));
    // Text ends at the last whole line before the cut-off character.
    EXPECT_EQ(last["text"].is_string() ? last["text"].get<std::string>().size() : 0u, c.binary ? 0u : 32 * 1000 - 1);
  }
  // This 0xE9 could begin a character, but a space follows it, so it is not cut off but wrong.
  EXPECT_EQ(excerpt("latin1.txt", "caf\xe9 au lait\n")["binary"], true);
  // The length is given because a plain literal would end at the zero byte. That byte makes the
  // file binary although UTF-8 permits it.
  EXPECT_EQ(excerpt("nul.txt", std::string("a\0b", 3))["binary"], true);
  Json other = excerpt("data.bin", "x");
  EXPECT_EQ(other["kind"], "file");
  EXPECT_EQ(other["text"], nullptr);
  // A picture gets no text either, even when its bytes would read as one.
  EXPECT_EQ(excerpt("photo.jpg", "x")["text"], nullptr);
}

TEST_F(MediaExcerpt, MissingRefusedAndWithheldFiles) {
  auto r = media_excerpt(host_files, folder, "s1", "gone.md", std::nullopt, shown);
  // A missing file is a normal answer with a flag, not an error.
  EXPECT_TRUE(r->missing);
  EXPECT_EQ(r->name, "gone.md");
  auto outside = box.write("else/x.md", "x");
  EXPECT_EQ(media_excerpt(host_files, folder, "s1", outside.string(), std::nullopt, shown).error().sentence,
            "Only files in the session's folder, or ones its agent wrote, can be shown here.");
  Json secret = excerpt(".env.json", "{\"k\":1}");
  // The asker said "shown", so the name alone hides this file.
  EXPECT_EQ(secret["hidden"], kSecretSentence);
  EXPECT_EQ(secret["text"], nullptr);
}

TEST_F(MediaExcerpt, ALinkOrPipeInPlaceOfACheckedFileIsNotFollowed) {
  Excerpt record = new_excerpt_record("/x");
  auto target = box.write("else/secret.md", "secret");
  fs::create_symlink(target, box.path("proj/link.md"));
  // The reader is called without the earlier checks, as if the link had been put there after them.
  EXPECT_FALSE(read_text_excerpt(box.path("proj/link.md").string(), 6, record));
  ASSERT_EQ(::mkfifo(box.path("proj/pipe.md").c_str(), 0600), 0);
  // Nobody writes to the pipe, so a plain blocking open would hang the test here.
  EXPECT_FALSE(read_text_excerpt(box.path("proj/pipe.md").string(), 0, record));
  // Both refusals worked on this record and left no text in it.
  EXPECT_EQ(record.text, std::nullopt);
  ::chmod(box.write("proj/locked.md", "x").c_str(), 0);
  // Root may read a file whatever its mode, so this holds for other users only.
  if (::geteuid() != 0) {
    EXPECT_EQ(media_excerpt(host_files, folder, "s1", "locked.md", std::nullopt, shown).error().sentence,
              "Permission denied");
  }
}

// A file the system will not read keeps the system's sentence, with its code.
TEST_F(MediaExcerpt, AFileTheSystemWillNotReadCarriesItsCode) {
  struct Case {
    std::string path;
    Failure failure;
  };
  std::vector<Case> cases = {
      {box.path("proj/gone.md").string(), {ErrorCode::missing, "No such file or directory"}},
      {box.mkdir("proj/folder.md").string(), {ErrorCode::none, "Invalid argument"}},
  };
  if (::geteuid() != 0) {
    auto locked = box.write("proj/shut.md", "x");
    ::chmod(locked.c_str(), 0);
    cases.push_back({locked.string(), {ErrorCode::permission_denied, "Permission denied"}});
  }
  for (const auto& c : cases) {
    Excerpt record = new_excerpt_record(c.path);
    auto read = read_text_excerpt(c.path, 1, record);
    ASSERT_FALSE(read) << c.path;
    // The code is compared along with the sentence; a folder gets ErrorCode::none, since "Invalid
    // argument" has no code of its own here.
    EXPECT_EQ(read.error(), c.failure) << c.path;
  }
  if (::geteuid() != 0) {
    auto shown_locked = media_excerpt(host_files, folder, "s1", "shut.md", std::nullopt, shown);
    ASSERT_FALSE(shown_locked);
    // media_excerpt passes the failure on with both its code and its sentence.
    EXPECT_EQ(shown_locked.error(), Failure(ErrorCode::permission_denied, "Permission denied"));
  }
}

}  // namespace
}  // namespace ondrel::media

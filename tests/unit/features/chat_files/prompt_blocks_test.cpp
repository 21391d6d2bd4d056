// Content blocks for attached files and their file URLs.
#include "features/chat_files/prompt_blocks.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/sandbox.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;

TEST(PromptBlocks, FileUrls) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/me/My File#1.png", "file:///home/me/My%20File%231.png"},
      {"/t/\u00e9.txt", "file:///t/%C3%A9.txt"},
      {"C:\\Users\\me\\a b.txt", "file:///C:/Users/me/a%20b.txt"},
      {"\\\\?\\C:\\x", "file:///C:/x"},
      {"\\\\?\\UNC\\server\\share\\f.txt", "file://server/share/f.txt"},
      {"\\\\?\\UNC\\server", "file://server/"},
      {"rel/p~_-.x", "file://rel/p~_-.x"},
  };
  for (auto [path, url] : cases) EXPECT_EQ(file_url(path), url) << path;
}

TEST(PromptBlocks, TextThenOneBlockPerFile) {
  testing::Sandbox s;
  // An empty message still yields its text block.
  EXPECT_EQ(json::dump(*describe_chat_attachment("", {}, true)), R"([{"type":"text","text":""}])");
  const auto png = s.write("pic.png", "PNG").string();
  const auto pdf = s.root / "big.pdf";
  std::ofstream(pdf).close();
  // 50u << 20 is 52428800 bytes, set without writing them. The PDF comes back as a link carrying
  // this size, not as embedded data.
  fs::resize_file(pdf, 50u << 20);
  const auto folder = s.mkdir("folder").string();

  auto b = describe_chat_attachment("look", {png, pdf.string(), folder}, true);
  ASSERT_TRUE(b) << b.error();
  ASSERT_EQ(b->size(), 4u);
  // The three bytes "PNG" are UE5H in base64.
  EXPECT_EQ(json::dump((*b)[1]),
            R"({"type":"image","mimeType":"image/png","data":"UE5H","uri":"file://)" + png + "\"}");
  EXPECT_EQ((*b)[2]["type"], "resource_link");
  EXPECT_EQ((*b)[2]["size"], 50u << 20);
  // A folder's link has neither a size nor a MIME type.
  EXPECT_EQ(json::dump((*b)[3]), R"({"type":"resource_link","uri":"file://)" + folder + R"(","name":"folder"})");

  // Without image support the same picture is sent as a link, with its size of 3 bytes.
  auto no_images = describe_chat_attachment("t", {png}, false);
  EXPECT_EQ(json::dump((*no_images)[1]), R"({"type":"resource_link","uri":"file://)" + png +
                                             R"(","name":"pic.png","size":3,"mimeType":"image/png"})");
  // One missing file fails the whole call, although the first file is fine.
  EXPECT_EQ(describe_chat_attachment("t", {png, (s.root / "gone.png").string()}, true).error(),
            "gone.png: the file is not there (moved or deleted?).");
}

}  // namespace
}  // namespace ondrel

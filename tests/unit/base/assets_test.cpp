/*
 * Builds small in-memory asset tables from Brotli-compressed text and checks which stored file
 * answers a requested path. The fixture compresses the contents, keeps the compressed bytes and
 * hands the table entries that point into them, so it has to outlive the table. The cases cover
 * exact paths, page names without their extension, folders with an index page, and unknown paths
 * that end at the root page. One lookup also compares the bytes with the original text.
 */
#include "base/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace ondrel;

namespace {

std::string compress(const std::string& s) {
  size_t n = BrotliEncoderMaxCompressedSize(s.size());
  std::string out(n, '\0');
  // n goes in as the room in the buffer and comes back as the number of bytes written, which the
  // resize below cuts to.
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, s.size(), reinterpret_cast<const uint8_t*>(s.data()), &n,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

struct Fixture {
  std::vector<std::string> blobs;
  std::vector<EmbeddedAsset> entries;
  AssetTable table(std::vector<std::pair<const char*, std::string>> files) {
    // The blobs are complete before an entry takes a pointer, since a growing vector moves its
    // strings and would leave earlier pointers dangling. The entries index blobs from 0, so call
    // this once per Fixture.
    for (auto& [p, c] : files) blobs.push_back(compress(c));
    for (size_t i = 0; i < files.size(); ++i)
      entries.push_back({files[i].first, reinterpret_cast<const unsigned char*>(blobs[i].data()), blobs[i].size()});
    return AssetTable(entries);
  }
};

}  // namespace

TEST(Assets, ResolutionFallsBackToThePage) {
  Fixture f;
  auto t = f.table({{"/index.html", "<html>page</html>"},
                    {"/assets/xterm-DpOFNz9t.js", "export const x = 1;"},
                    {"/assets/index-BOm2KjTX.css", "body{}"},
                    {"/assets/font-AAAAAAAA.woff2", std::string("wOF2\0\0rest", 10)},
                    {"/assets/font-BBBBBBBB.woff", "wOFFrest"},
                    {"/docs.html", "docs"},
                    {"/guide/index.html", "guide"}});
  struct Case {
    const char* req;
    const char* path;
    const char* type;
  } cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/sessions", "/index.html", "text/html"},
      {"/assets/xterm-DpOFNz9t.js", "/assets/xterm-DpOFNz9t.js", "text/javascript"},
      {"/assets/index-BOm2KjTX.css", "/assets/index-BOm2KjTX.css", "text/css"},
      {"/assets/font-AAAAAAAA.woff2", "/assets/font-AAAAAAAA.woff2", "application/font-woff"},
      {"/assets/font-BBBBBBBB.woff", "/assets/font-BBBBBBBB.woff", "application/font-woff"},
      {"/docs", "/docs.html", "text/html"},
      {"/guide", "/guide/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto r = t.resolve(c.req);
    ASSERT_TRUE(r) << c.req;
    EXPECT_EQ(r->path, c.path) << c.req;
    EXPECT_EQ(r->content_type, c.type) << c.req;
  }
  EXPECT_EQ(t.resolve("/assets/xterm-DpOFNz9t.js")->bytes, "export const x = 1;");
  Fixture empty;
  EXPECT_FALSE(empty.table({{"/a.js", "x"}}).resolve("/"));
}

// Media tokens, cancel marks and the media cache.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "features/media/cache.hpp"
#include "features/media/registry.hpp"
#include "support/eventually.hpp"
#include "support/sandbox.hpp"

namespace ondrel::media {
namespace {

using testing::Sandbox;

class MediaRegistry : public ::testing::Test {
 protected:
  // Tokens outlive a single test, and leftovers would count towards the limit that the retirement
  // test fills exactly.
  void SetUp() override { forget_media_tokens_for_tests(); }
  void TearDown() override {
    forget_media_tokens_for_tests();
    set_media_data_dir_for_tests(std::nullopt);
  }
};

TEST_F(MediaRegistry, APathKeepsItsTokenAndTheLatestFolder) {
  auto t = register_media_token("/p/a.png", "/p", "image", "image/png", std::nullopt);
  EXPECT_EQ(t.size(), 32u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The doubled slash is normalised away, so this is the same file and keeps its token. The folder
  // and the remote origin are replaced by the new ones, while the stored path stays "/p/a.png".
  EXPECT_EQ(register_media_token("/p//a.png", "/q", "image", "image/png", RemoteOrigin{"h", "/x", 1, 2}), t);
  auto e = media_token_entry(t);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->session_folder, "/q");
  EXPECT_EQ(e->path, "/p/a.png");
  EXPECT_EQ(e->remote->host, "h");
  EXPECT_NE(register_media_token("/p/b.png", "/p", "image", "image/png", std::nullopt), t);
}

TEST_F(MediaRegistry, TheOldestTokenIsRetiredPastTheLimit) {
  auto first = register_media_token("/f/0.png", "/f", "image", "image/png", std::nullopt);
  // Leaves a mark at 3, under which request 1 counts as cancelled. That makes the check after the
  // retirement meaningful: it turns false only if the mark is dropped along with the token.
  cancel_media_requests(first, 3);
  // Starts at 1 because the first token is already registered, so the loop ends with exactly
  // kMaxTokens entries and nothing retired. One more registration pushes out the oldest.
  for (size_t i = 1; i < kMaxTokens; ++i)
    register_media_token("/f/" + std::to_string(i) + ".png", "/f", "image", "image/png", std::nullopt);
  EXPECT_TRUE(media_token_entry(first));
  register_media_token("/f/last.png", "/f", "image", "image/png", std::nullopt);
  EXPECT_FALSE(media_token_entry(first));
  EXPECT_FALSE(media_request_cancelled(first, 1));  // the mark went with it
  // A retired path is registered afresh and does not get its former token back.
  EXPECT_NE(register_media_token("/f/0.png", "/f", "image", "image/png", std::nullopt), first);
}

TEST_F(MediaRegistry, CancelMarksOnlyGrow) {
  auto t = register_media_token("/p/doc.pdf", "/p", "pdf", "application/pdf", std::nullopt);
  cancel_media_requests(t, 7);
  // The lower number leaves the mark at 7. Requests below the mark are cancelled, so 6 is and 7
  // itself is not; a request without a number never matches.
  cancel_media_requests(t, 5);
  // Marking a token that was never registered leaves nothing behind, as the last check shows.
  cancel_media_requests("unknown", 9);
  EXPECT_TRUE(media_request_cancelled(t, 6));
  EXPECT_FALSE(media_request_cancelled(t, 7));
  EXPECT_FALSE(media_request_cancelled(t, std::nullopt));
  EXPECT_FALSE(media_request_cancelled("unknown", 1));
}

TEST_F(MediaRegistry, CacheNamesFollowTheFileVersion) {
  EXPECT_FALSE(media_cache_path("/p/a.png", 1, 2, "t320", "jpg"));  // no data folder yet
  Sandbox box;
  set_media_data_dir_for_tests(box.root);
  auto a = media_cache_path("/p/a.png", 10, 20, "t320", "jpg");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->parent_path(), box.path("media-cache"));
  // Sixteen characters of name plus the four of ".jpg".
  EXPECT_EQ(a->filename().string().size(), 16u + 4u);
  EXPECT_EQ(media_cache_path("/p/a.png", 10, 20, "t320", "jpg"), a);
  // From here one input changes at a time: either number of the file version or the variant is
  // enough for another name, so an older picture is not found under the new one.
  EXPECT_NE(media_cache_path("/p/a.png", 11, 20, "t320", "jpg"), a);
  EXPECT_NE(media_cache_path("/p/a.png", 10, 21, "t320", "jpg"), a);
  EXPECT_NE(media_cache_path("/p/a.png", 10, 20, "full", "jpg"), a);
  EXPECT_EQ(page_variant(0, 1200), "p0w1200");
  // The width counts only when a thumbnail is wanted; otherwise the given fallback name is used.
  EXPECT_EQ(thumb_variant(true, 320, "full"), "t320");
  EXPECT_EQ(thumb_variant(false, 320, "full"), "full");
}

TEST_F(MediaRegistry, StartUpMovesTheLastRunsCacheAsideAndDeletesIt) {
  Sandbox box;
  // Cleared so that the last check can hold only if rotate_media_cache sets the data folder
  // itself.
  set_media_data_dir_for_tests(std::nullopt);
  rotate_media_cache(box.root);  // nothing to move
  EXPECT_FALSE(std::filesystem::exists(box.path("media-cache")));
  box.write("media-cache/old.png", "x");
  rotate_media_cache(box.root);
  // The old cache must be out of the way as soon as the call returns. Only the deletion of the
  // moved folder may finish later, which is why that is polled for up to two seconds.
  EXPECT_FALSE(std::filesystem::exists(box.path("media-cache")));
  // The process id is part of the name the folder is moved to.
  auto old = box.path("media-cache.old-" + std::to_string(::getpid()));
  EXPECT_TRUE(ondrel::testing::eventually([&] { return !std::filesystem::exists(old); }, std::chrono::seconds(2),
                                          std::chrono::milliseconds(10)));
  EXPECT_EQ(media_data_dir(), box.root);
}

}  // namespace
}  // namespace ondrel::media

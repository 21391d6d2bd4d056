/*
 * Runs the same media path checks over a temporary home twice, once with no host and once with a
 * host reached through LocalTransport, and expects the same answers from both. The loop has to
 * come before allow_media_path, since that call grants out.png to the very key under which the
 * loop expects a refusal.
 */
#include "features/hostfs/media_check.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "features/media_paths/media.hpp"
#include "support/hostfs_test_support.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using namespace ondrel::testing;

TEST(MediaCheck, HereAndOnAHost) {
  TempHome h;
  h.write("src/s/shot.png", "png");
  h.write("src/s/notes.txt", "text");
  h.write("src/elsewhere/out.png", "png");
  // The link is made before its target, which create_symlink permits. Its own name passes as an
  // image, but the target lies outside the folder, so the answer is kNotSessionMedia.
  fs::create_symlink(h.path("src/elsewhere/notes.txt"), h.path("src/s/fake.png"));
  h.write("src/elsewhere/notes.txt", "text");
  fs::create_symlink(h.path("src/s/shot.png"), h.path("src/s/pic.png"));
  LocalTransport t(h.home());
  std::string folder = h.path("src/s") + "/";
  for (const HostArg& host : {HostArg{}, HostArg{kHost}}) {
    SCOPED_TRACE(host.value_or("here"));
    auto shot = check_media_path(t.files(), host, folder, "key", "shot.png", false);
    EXPECT_EQ(shot.kind, MediaCheck::Kind::Allowed);
    EXPECT_EQ(shot.path, h.path("src/s/shot.png"));
    EXPECT_EQ(shot.size, 3u);
    // Times are nanoseconds in whole milliseconds, so the last six digits are zero.
    EXPECT_EQ(shot.mtime_ns % 1000000, 0u);
    EXPECT_GT(shot.mtime_ns, 0u);

    EXPECT_EQ(check_media_path(t.files(), host, folder, "key", "notes.txt", false).refusal, kNotMedia);
    EXPECT_EQ(check_media_path(t.files(), host, folder, "key", "notes.txt", true).kind, MediaCheck::Kind::Allowed);
    EXPECT_EQ(check_media_path(t.files(), host, folder, "key", "fake.png", false).refusal, kNotSessionMedia);
    auto pic = check_media_path(t.files(), host, folder, "key", "pic.png", false);
    EXPECT_EQ(pic.kind, MediaCheck::Kind::Allowed);
    EXPECT_EQ(pic.path, h.path("src/s/shot.png"));
    EXPECT_EQ(check_media_path(t.files(), host, folder, "key", "gone.png", false).kind, MediaCheck::Kind::NotFound);
    EXPECT_EQ(check_media_path(t.files(), host, folder, "key", h.path("src/elsewhere/out.png"), false).refusal,
              kNotSessionMedia);
    // A session in "/" gets nothing by the folder rule.
    EXPECT_EQ(check_media_path(t.files(), host, "/", "key", h.path("src/s/shot.png"), false).refusal, kNotSessionMedia);
  }
  allow_media_path("key", h.path("src/elsewhere/out.png"));
  EXPECT_EQ(check_media_path(t.files(), kHost, "/", "key", h.path("src/elsewhere/out.png"), false).kind,
            MediaCheck::Kind::Allowed);
  // The allowance hangs on the key: the same file with an empty key is refused.
  EXPECT_EQ(check_media_path(t.files(), kHost, "/", "", h.path("src/elsewhere/out.png"), false).kind,
            MediaCheck::Kind::Refused);

  // Not an image: refused before the host is asked.
  t.fail_starts();
  EXPECT_EQ(check_media_path(t.files(), "unreached-host", folder, "key", "shot.txt", false).refusal, kNotMedia);
  // The one start served the kHost checks above; asking a second host would have added another.
  EXPECT_EQ(t.starts(), 1);
}

}  // namespace
}  // namespace ondrel

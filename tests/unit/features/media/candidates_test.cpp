// The media a transcript read collects, and the per-session allowed set.
#include <gtest/gtest.h>

#include "features/media_paths/media.hpp"
#include "support/sandbox.hpp"

namespace ondrel {
namespace {

using testing::Sandbox;

// Checks which files MediaCollector picks out of a transcript and which paths the allowed set lets
// a session show. Calls, results and texts are fed in with their position, a write waits for the
// result with the same id, and take hands over what was found and empties the collector.
// Successful writes and attachments also enter the allowed set, which is kept per session outside
// the collector. The tests therefore look at both the candidates and media_path_allowed.
Json result_block(std::string id, Json content, bool is_error = false) {
  return Json{
      {"type", "tool_result"}, {"tool_use_id", std::move(id)}, {"content", std::move(content)}, {"is_error", is_error}};
}

class MediaCandidates : public ::testing::Test {
 protected:
  // The allowed set outlives a collector and a test, so it is cleared on both sides.
  void SetUp() override { forget_allowed_media_for_tests(); }
  void TearDown() override { forget_allowed_media_for_tests(); }
  Sandbox box;
};

TEST_F(MediaCandidates, KindsGoByTheLastExtension) {
  struct Case {
    const char* path;
    std::optional<std::string> kind;
  } cases[] = {{"/a/b.PNG", "image"}, {"x.heif", "image"}, {"d.svg", "svg"},      {"r.Pdf", "pdf"},
               {"notes.md", {}},      {"noext", {}},       {"/a.png/readme", {}}, {"archive.png.zip", {}}};
  // Letter case does not matter, and an extension on a folder does not count: "/a.png/readme" has
  // no kind.
  for (const auto& c : cases) EXPECT_EQ(media_kind_for_path(c.path), c.kind) << c.path;
}

TEST_F(MediaCandidates, ReadsCountOnlyInsideTheSessionFolder) {
  auto pic = box.write("proj/a.png", "png").string();
  auto outside = box.write("else/b.png", "png").string();
  // The slash at the end must not keep files in the folder from matching.
  std::string folder = box.path("proj").string() + "/";
  MediaCollector c("s1", folder);
  // Both files exist, but only the one inside the folder becomes a candidate.
  c.media_from_tool_use("t1", std::nullopt, "Read", {pic, outside}, 2);
  c.media_from_tool_use("t2", std::nullopt, "mcp__x__ctx_read", {box.path("proj/missing.png").string()}, 3);
  // Grep is given the same picture but is not taken as a read, so the position stays 2.
  c.media_from_tool_use("t3", std::nullopt, "Grep", {pic}, 4);
  EXPECT_EQ(c.take(0), (std::vector<MediaCandidate>{{pic, 2, "read"}}));

  // Every absolute path lies below "/", so as a session folder it admits nothing.
  MediaCollector root("s1", "/");
  root.media_from_tool_use("t1", std::nullopt, "Read", {pic}, 1);
  EXPECT_TRUE(root.take(0).empty());
}

TEST_F(MediaCandidates, SuccessfulWritesAreAllowedAndFailedOnesDropped) {
  auto notes = box.write("out/notes.md", "# n").string();
  auto chart = box.write("out/chart.png", "png").string();
  MediaCollector c("s1", box.path("proj").string());
  c.media_from_tool_use("e1", std::string_view("edited"), "Edit", {notes}, 1);  // not a media kind
  c.media_from_tool_result(result_block("e1", "ok"), 1);
  // The same notes file that was dropped as "edited" counts as "written", where the kind is not
  // asked for.
  c.media_from_tool_use("w1", std::string_view("written"), "Write", {notes}, 2);
  c.media_from_tool_use("w2", std::string_view("written"), "Write", {chart}, 3);
  c.media_from_tool_result(result_block("w1", "ok"), 3);
  // The error flag drops the waiting write and keeps its path out of the allowed set.
  c.media_from_tool_result(result_block("w2", "denied", true), 4);
  EXPECT_EQ(c.take(0), (std::vector<MediaCandidate>{{notes, 3, "written"}}));  // placed at the result
  EXPECT_TRUE(media_path_allowed("s1", notes));
  EXPECT_FALSE(media_path_allowed("s1", chart));
  EXPECT_FALSE(media_path_allowed("", notes));
}

TEST_F(MediaCandidates, AnEmptyCallIdStillPairsWithItsResult) {
  auto chart = box.write("out/chart.png", "png").string();
  auto plot = box.write("out/plot.png", "png").string();
  MediaCollector c("s1", box.path("proj").string());
  // An empty string_view is an id of length zero, which differs from nullopt, the lack of an id.
  c.media_from_tool_use(std::string_view(), std::string_view("written"), "Write", {chart}, 1);
  c.media_from_tool_use(std::nullopt, std::string_view("written"), "Write", {plot}, 2);  // no id: dropped
  c.media_from_tool_result(result_block("", "ok"), 3);
  EXPECT_EQ(c.take(0), (std::vector<MediaCandidate>{{chart, 3, "written"}}));
  EXPECT_TRUE(media_path_allowed("s1", chart));
  EXPECT_FALSE(media_path_allowed("s1", plot));
}

TEST_F(MediaCandidates, ResultTextsNameFilesOutsideOnlyWhenAllowed) {
  auto in = box.write("proj/in.png", "png").string();
  auto out = box.write("tmp/out/chart.png", "png").string();
  auto given = box.write("tmp/given.svg", "svg").string();
  MediaCollector c("s1", box.path("proj").string());
  // The text names the outside file once, before a full stop, and the inside one in three
  // spellings, which must give no more than one item.
  std::string text = "Saved to " + out + ". See (" + in + ") and //" + in + " and " + box.path("proj").string() +
                     "/../proj/in.png";
  c.media_from_tool_result(result_block("r0", text), 5);
  EXPECT_EQ(c.take(0), (std::vector<MediaCandidate>{{in, 5, "result"}}));

  // Once the path is allowed, the very same text yields the outside file too, in the order of the
  // text.
  allow_media_path("s1", out);
  // The content may be an array of text blocks as well as a plain string.
  c.media_from_tool_result(result_block("r1", Json::array({Json{{"type", "text"}, {"text", text}}})), 6);
  // Being named in a result does not allow a file, so this one stays out.
  c.media_from_tool_result(result_block("r2", "Also " + given), 7);
  EXPECT_EQ(c.take(0), (std::vector<MediaCandidate>{{out, 6, "result"}, {in, 6, "result"}}));
}

TEST_F(MediaCandidates, ResultsLookAtEightPathsAndHomeOnlyWhenSet) {
  std::string text;
  // All ten files exist inside the folder, so nothing but the limit can bring the count down to
  // eight.
  for (int i = 0; i < 10; ++i) text += box.write("proj/p" + std::to_string(i) + ".png", "x").string() + " ";
  MediaCollector c("s1", box.path("proj").string());
  c.media_from_tool_result(result_block("r", text), 1);
  EXPECT_EQ(c.take(0).size(), 8u);

  box.set_env("HOME", box.path("proj").string());
  c.media_from_tool_result(result_block("r", "~/p9.png"), 2);
  EXPECT_EQ(c.take(0), (std::vector<MediaCandidate>{{box.path("proj/p9.png").string(), 2, "result"}}));
  // An empty HOME is treated like an unset one, and "~" then leads nowhere.
  box.set_env("HOME", "");
  c.media_from_tool_result(result_block("r", "~/p9.png"), 2);
  EXPECT_TRUE(c.take(0).empty());
}

TEST_F(MediaCandidates, AttachedFilesCountOnceAndTheNewestMentionWins) {
  auto x = box.write("t/x.png", "png").string();
  auto doc = box.write("t/doc.txt", "text").string();
  MediaCollector c("s1", box.path("proj").string());
  // Three ways to mention one file, bare with "@", quoted, and quoted with "@", make one
  // candidate.
  c.media_from_text("look @" + x + " and \"" + x + "\" and \"@" + x + "\"", 3);
  // Quotes are enough without "@", and a text file may be attached although it has no media kind.
  c.media_from_text("then \"" + doc + "\"", 4);
  c.media_from_text("@" + x, 9);
  // The later mention moves x from 3 to 9, so it now follows doc at 4.
  EXPECT_EQ(c.take(0), (std::vector<MediaCandidate>{{doc, 4, "attached"}, {x, 9, "attached"}}));
  EXPECT_TRUE(media_path_allowed("s1", doc));
}

TEST_F(MediaCandidates, TakingDropsTheOldItems) {
  auto a = box.write("t/a.png", "png").string();
  auto b = box.write("t/b.png", "png").string();
  MediaCollector c("s1", "");
  c.media_from_text("@" + a, 2);
  c.media_from_text("@" + b, 7);
  // Items before position 5 are dropped and the rest are counted from there: 7 becomes 2.
  EXPECT_EQ(c.take(5), (std::vector<MediaCandidate>{{b, 2, "attached"}}));
}

TEST_F(MediaCandidates, AllowedSetsComparePathsAndEmptyWhenFull) {
  auto a = box.write("t/a.png", "png").string();
  // The doubled slash is resolved on adding and on asking, so both spellings match.
  allow_media_path("s1", box.path("t").string() + "//a.png");
  EXPECT_TRUE(media_path_allowed("s1", a));
  EXPECT_TRUE(media_path_allowed("s1", box.path("t").string() + "//a.png"));
  EXPECT_FALSE(media_path_allowed("s2", a));
  allow_media_path("s1", box.path("t/gone.png").string());  // does not resolve
  EXPECT_FALSE(media_path_allowed("s1", box.path("t/gone.png").string()));

  std::vector<std::string> files;
  // Counting from 1 makes one file fewer than the limit; together with a.png the set is exactly
  // full.
  for (size_t i = 1; i < kAllowedPerSession; ++i) files.push_back(box.write("many/" + std::to_string(i), "").string());
  for (const auto& f : files) allow_media_path("s1", f);
  EXPECT_TRUE(media_path_allowed("s1", a));
  EXPECT_TRUE(media_path_allowed("s1", files.back()));
  auto last = box.write("many/last", "").string();
  allow_media_path("s1", last);
  // The addition beyond the limit empties the set first, so the older paths are gone and only the
  // new one is left.
  EXPECT_FALSE(media_path_allowed("s1", a));
  EXPECT_TRUE(media_path_allowed("s1", last));
}

}  // namespace
}  // namespace ondrel

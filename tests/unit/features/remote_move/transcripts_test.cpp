/*
 * Checks how a transcript copy is planned from two sizes and one window of bytes, and which
 * folders, ids and paths the move accepts or builds. plan_for plays the caller: it cuts the window
 * out of both strings and hands the pieces to decide_transcript_plan.
 */
#include "features/remote_move/transcripts.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace ondrel::move;

namespace {

// The plan for a source `src` and a destination whose first `dst_size`
// bytes equal `dst`, read through the comparison window.
TranscriptPlan plan_for(const std::string& src, const std::string& dst) {
  // The window is the last kTranscriptWindow bytes of the destination. The comparison comes first
  // because the unsigned subtraction would wrap for a shorter text.
  const uint64_t s = dst.size();
  const uint64_t from = s > kTranscriptWindow ? s - kTranscriptWindow : 0;
  std::string_view window;
  // With a destination longer than the source the window stays empty; taking it anyway could start
  // past the source's end, where substr throws.
  if (s <= src.size()) window = std::string_view(src).substr(from, s - from);
  return decide_transcript_plan(src.size(), window, s, from, std::string_view(dst).substr(from));
}

}  // namespace

TEST(TranscriptPlan, ComparesBytesThroughTheWindow) {
  const std::string long_src(120000, 'x');
  std::string other_end = long_src.substr(0, 100000);
  other_end.back() = 'y';
  std::string early_change = long_src.substr(0, 100000);
  early_change[10] = 'y';  // before the window: not seen

  auto p = plan_for(std::string(10, 'a'), "");
  EXPECT_EQ(p.kind, TranscriptPlan::fresh);
  EXPECT_EQ(p.bytes, 10u);
  EXPECT_EQ(plan_for("", "").kind, TranscriptPlan::equal);
  EXPECT_EQ(plan_for("abc", "abc").kind, TranscriptPlan::equal);

  // The first 100000 bytes match, so the remaining 120000 - 100000 = 20000 are to be appended.
  p = plan_for(long_src, long_src.substr(0, 100000));
  EXPECT_EQ(p.kind, TranscriptPlan::append);
  EXPECT_EQ(p.from, 100000u);
  EXPECT_EQ(p.bytes, 20000u);

  // The destination is longer than the source, so appending cannot make them equal.
  p = plan_for("abc", "abcd");
  EXPECT_EQ(p.kind, TranscriptPlan::conflict);
  EXPECT_EQ(p.there, 4u);
  EXPECT_EQ(p.here, 3u);
  EXPECT_EQ(plan_for("abcd", "abce").kind, TranscriptPlan::conflict);
  EXPECT_EQ(plan_for(long_src, other_end).kind, TranscriptPlan::conflict);
  // Sizes are equal and the one differing byte, at index 10, lies before the window, so the plan
  // reads equal. In other_end the last byte differs, which the window does cover.
  EXPECT_EQ(plan_for(long_src.substr(0, 100000), early_change).kind, TranscriptPlan::equal);

  // p still holds the "abc" against "abcd" plan, since the checks in between used temporaries.
  EXPECT_EQ(plan_json(p).dump(), R"({"plan":"conflict","there":4,"here":3})");
}

TEST(TranscriptPlan, FoldersAndIds) {
  for (const char* ok : {"/home/ana/src/app", "~", "~/src/app", "/a/./b"}) EXPECT_TRUE(is_valid_move_folder(ok)) << ok;
  // Refused are relative paths, another user's "~ana", ".." in any position, and control
  // characters, including 0x7f.
  for (const char* bad : {"", "src/app", "~ana/x", "/home/../etc", "/a/b/..", "/a\nb", "/a\x7f"})
    EXPECT_FALSE(is_valid_move_folder(bad)) << bad;
  EXPECT_TRUE(is_valid_claude_id("0123abcd-EF"));
  EXPECT_FALSE(is_valid_claude_id(""));
  EXPECT_FALSE(is_valid_claude_id("a/b"));
  EXPECT_FALSE(is_valid_claude_id(std::string(65, 'a')));
  EXPECT_EQ(expand_home_path("/h", "~"), "/h");
  EXPECT_EQ(expand_home_path("/h", "~/src/x"), "/h/src/x");
  EXPECT_EQ(expand_home_path("/h", "/abs"), "/abs");
  // $HOME stays unexpanded in the result, and the space in "my app" becomes a dash just as the
  // slashes do.
  auto t = host_transcript_path("/home/u/src/my app", "abc-1");
  EXPECT_EQ(t.folder, "$HOME/.claude/projects/-home-u-src-my-app");
  EXPECT_EQ(t.file, "$HOME/.claude/projects/-home-u-src-my-app/abc-1.jsonl");
}

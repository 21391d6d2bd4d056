// Large tool results of a transcript: which results are listed, how the
// index follows a growing, cut or partly written file, and where the full
// text of one result comes from.
#include "features/session_data/tool_results.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/sandbox.hpp"
#include "support/transcript_lines.hpp"

namespace ondrel::session_data {
namespace {

namespace fs = std::filesystem;
using testing::tool_result_line;
using testing::tool_use_line;

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before the next scan reads it. Append mode keeps what is there, which is how a
// growing transcript is imitated.
void append(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::app | std::ios::binary) << text; }

// Gives two transcript lines that share one id: the tool call, then its result. The scan takes
// tool and argument from the first line and the text from the second, so cutting bytes off the end
// leaves the call whole and its result unfinished.
std::string call(const std::string& id, const std::string& text, const Json& input = Json{{"command", "ls"}}) {
  return tool_use_line(id, "Bash", input) + tool_result_line(id, text);
}

TEST(ToolResults, ArchiveMarkers) {
  // The two ids stand on either side of the upper length limit: 64 characters are accepted, 65
  // give no id at all rather than a shortened one. At the lower end the cases refuse three
  // characters and accept five.
  const std::string id64(64, 'a'), id65(65, 'a');
  struct Case {
    std::string text;
    std::optional<std::string> id;
  } cases[] = {
      {"see ctx_expand(id=\"abcd1234\") for more", "abcd1234"},
      {"ctx_expand id=x_y-9", "x_y-9"},
      {"ctx_expand(id=plain99", "plain99"},
      {"ctx_expand(id=\"abc\")", std::nullopt},
      {"ctx_expand(id=\"" + id65 + "\")", std::nullopt},
      {"ctx_expand(id=\"" + id64 + "\")", id64},
      // A short run does not end the search: the next occurrence counts.
      {"ctx_expand(id=\"ab\") then ctx_expand(id=\"good1\")", "good1"},
      // The spaced form is tried first, wherever it stands.
      {"ctx_expand(id=\"first1\") ctx_expand id=second2", "second2"},
      {"no marker at all", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_expand_marker(c.text), c.id) << c.text;
}

TEST(ToolResults, SummaryArgAndTheSizeRule) {
  // The bracketed size note, the head divider and the line with the expand marker are passed over,
  // and the first line left is trimmed. The next check shows that "Full:ctx_expand", with no space
  // and no id, counts as ordinary text.
  EXPECT_EQ(result_summary("[Original available: 9 KB]\n--- head ---\nFull:  ctx_expand(id=\"abcd\")\n  real line \nx"),
            "real line");
  EXPECT_EQ(result_summary("Full:ctx_expand\nHead: nothing to see"), "Full:ctx_expand");
  std::string longline(200, 'w');
  // A long line is cut to 140 characters with the ellipsis counted in: 139 letters and the mark.
  EXPECT_EQ(result_summary(longline), std::string(139, 'w') + "\u2026");
  EXPECT_EQ(result_summary("\n \n"), "");
  // Blocks are joined by a newline. The image has no text and leaves no empty line behind, while
  // the last block counts although it names no type.
  EXPECT_EQ(result_block_text(Json::parse(R"({"content":[{"type":"text","text":"a"},{"type":"image"},{"text":"b"}]})")),
            "a\nb");
  EXPECT_EQ(result_block_text(Json::parse(R"({"content":7})")), "");

  testing::Sandbox box;
  box.set_env("ONDREL_DATA_DIR", box.path("data").string());
  reset_tool_results_for_tests();
  // Three sizes are tried: 4095 bytes is too small to be listed, 6 + 4095 = 4101 is large enough,
  // and the third text is short but names an archive of 50000 bytes. The archive lies in a folder
  // named after the first two characters of its id.
  auto t = box.write("t.jsonl",
                     call("toolu_1", std::string(4095, 'x')) +
                         call("toolu_2", "first\n" + std::string(4095, 'y'), Json{{"command", "make\n--all\nthree"}}) +
                         tool_use_line("toolu_3", "Read", Json{{"file_path", "/a/b.txt"}}) +
                         tool_result_line("toolu_3", "short ctx_expand(id=\"ab12cd34\")", true));
  box.write("data/archives/ab/ab12cd34.txt", std::string(50000, 'z'));
  auto list = scan_tool_results(t.string());
  ASSERT_EQ(list.size(), 2u);
  // The argument is the first line of the command, so "make\n--all\nthree" becomes "make".
  EXPECT_EQ(list[0].to_json(), Json::parse(R"({"id":"toolu_2","tool":"Bash","arg":"make","size":4101,
      "summary":"first","ts":"2024-05-01T11:00:00Z","archive":null,"error":false})"));
  EXPECT_EQ(list[1].arg, "/a/b.txt");
  EXPECT_EQ(list[1].archive, "ab12cd34");
  // The size is that of the archived text, not of the short text left in the transcript.
  EXPECT_EQ(list[1].size, 50000u);
  EXPECT_TRUE(list[1].error);
}

TEST(ToolResults, IncrementalScanFollowsTheFile) {
  testing::Sandbox box;
  // A relative data folder gives no archive folder at all; the folders under the home directory do
  // not step in for it.
  box.set_env("ONDREL_DATA_DIR", "relative/data");
  EXPECT_TRUE(archive_dirs().empty());
  // A folder's name that is not UTF-8 is still the folder.
  box.set_env("ONDREL_DATA_DIR", "/data/\xFF");
  EXPECT_EQ(archive_dirs(), std::vector<std::string>{"/data/\xFF/archives"});
  box.set_env("ONDREL_DATA_DIR", std::nullopt);
  box.set_env("HOME", "/home/\xFF");
  box.set_env("XDG_CONFIG_HOME", std::nullopt);
  box.set_env("XDG_DATA_HOME", std::nullopt);
  // With no data folder and no XDG variables set, three places under HOME are named, in this
  // order.
  EXPECT_EQ(archive_dirs(),
            (std::vector<std::string>{"/home/\xFF/.ondrel/archives", "/home/\xFF/.config/ondrel/archives",
                                      "/home/\xFF/.local/share/ondrel/archives"}));
  // Back to a relative folder, so that no archive is found and the texts below come from the
  // transcript itself.
  box.set_env("ONDREL_DATA_DIR", "relative/data");
  reset_tool_results_for_tests();
  const std::string big(5000, 'b');
  auto t = box.write("t.jsonl", call("toolu_1", big));
  EXPECT_EQ(scan_tool_results(t.string()).size(), 1u);

  // A partial last line waits for its end.
  std::string next = call("toolu_2", big);
  // The last ten bytes, the newline among them, are held back. Had the scan moved past the
  // unfinished line, the rest would arrive as a fragment and toolu_2 would be lost.
  append(t, next.substr(0, next.size() - 10));
  EXPECT_EQ(scan_tool_results(t.string()).size(), 1u);
  append(t, next.substr(next.size() - 10));
  EXPECT_EQ(scan_tool_results(t.string()).size(), 2u);

  // A file cut shorter is read again from its start.
  box.write("t.jsonl", call("toolu_9", big));
  auto cut = scan_tool_results(t.string());
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].id, "toolu_9");

  // 201 large results: the newest 200 stay and the oldest cannot be read.
  std::string many;
  for (int i = 0; i < 201; ++i) many += call("toolu_m" + std::to_string(i) + "0", big);
  // The file is emptied and scanned first, so the index starts again from nothing. Without this
  // step the much longer file could pass for growth of the old one and be read from the middle.
  box.write("t.jsonl", "");
  EXPECT_TRUE(scan_tool_results(t.string()).empty());
  box.write("t.jsonl", many);
  auto full = scan_tool_results(t.string());
  ASSERT_EQ(full.size(), 200u);
  // Ids are the counter followed by a 0: counter 0 gives toolu_m00, which is dropped, 1 gives
  // toolu_m10, now the oldest, and 200 gives toolu_m2000.
  EXPECT_EQ(full.front().id, "toolu_m10");
  EXPECT_FALSE(read_tool_result_archive(t.string(), "toolu_m00", true));
  auto last = read_tool_result_archive(t.string(), "toolu_m2000", true);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->text, big);
  EXPECT_EQ(last->source, "transcript");

  EXPECT_TRUE(scan_tool_results(box.path("missing.jsonl").string()).empty());
  EXPECT_FALSE(read_tool_result_archive(box.path("missing.jsonl").string(), "toolu_1", true));
}

TEST(ToolResults, LargeGrowthReadsOnlyTheLastWindowFromALineStart) {
  testing::Sandbox box;
  reset_tool_results_for_tests();
  auto t = box.write("t.jsonl", "");
  // Scanning the empty file first makes the 40 MiB that follow count as growth of a known file.
  EXPECT_TRUE(scan_tool_results(t.string()).empty());
  // 40 MiB of large results: the first ones lie before the 32 MiB window.
  const std::string big(1 << 20, 'q');
  std::string all;
  for (int i = 0; i < 40; ++i) all += call("toolu_w" + std::to_string(i) + "0", big);
  box.write("t.jsonl", all);
  auto list = scan_tool_results(t.string());
  ASSERT_FALSE(list.empty());
  // A call is 1 MiB of text plus some JSON, so 32 of them do not fit in the window and about 31
  // do. The line the window starts in is cut and gives no result. The bounds leave room for the
  // exact overhead.
  EXPECT_LT(list.size(), 33u);
  EXPECT_GT(list.size(), 25u);
  EXPECT_EQ(list.back().id, "toolu_w390");
}

TEST(ToolResults, FullTextFromTheArchiveOrTheTranscript) {
  testing::Sandbox box;
  box.set_env("ONDREL_DATA_DIR", box.path("data").string());
  reset_tool_results_for_tests();
  // 3 MiB of two-byte characters, cut on a character boundary at 2 MiB.
  std::string archive;
  while (archive.size() < (3u << 20)) archive += "\u00e9";
  // The single leading byte puts the two-byte characters at odd offsets, so the even limit falls
  // inside one of them and the cut has to step back a byte.
  archive = "x" + archive;
  box.write("data/archives/ar/archive1.txt", archive);
  fs::create_directories(box.path("data/archives/li"));
  fs::create_symlink(box.path("data/archives/ar/archive1.txt"), box.path("data/archives/li/linked01.txt"));
  box.write("data/archives/tw/twolinks.txt", "two");
  fs::create_hard_link(box.path("data/archives/tw/twolinks.txt"), box.path("data/other.txt"));
  auto t = box.write("t.jsonl", call("toolu_a", "kept ctx_expand(id=\"archive1\")") +
                                    call("toolu_l", "kept ctx_expand(id=\"linked01\")") +
                                    call("toolu_h", "kept ctx_expand(id=\"twolinks\")"));

  auto a = read_tool_result_archive(t.string(), "toolu_a", true);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->source, "archive");
  EXPECT_TRUE(a->truncated);
  EXPECT_EQ(a->text.size(), kResultTextMax - 1);  // "x" then whole two-byte characters
  EXPECT_EQ(a->text.back(), '\xa9');
  // For a session on a host the archive here is not its archive.
  auto remote = read_tool_result_archive(t.string(), "toolu_a", false);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->to_json(), Json::parse(R"J({"text":"kept ctx_expand(id=\"archive1\")","truncated":false,
                                               "source":"transcript"})J"));
  // Links and files with several names are not read.
  EXPECT_EQ(read_tool_result_archive(t.string(), "toolu_l", true)->source, "transcript");
  EXPECT_EQ(read_tool_result_archive(t.string(), "toolu_h", true)->source, "transcript");
  auto list = scan_tool_results(t.string());
  // A result that names an archive is listed however short it is, even if that archive is refused.
  // The first size is the whole archive, 3 MiB and one byte, not the cut text; the second is the
  // 30 bytes of the transcript's own text.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].size, archive.size());
  EXPECT_EQ(list[1].size, 30u);
  EXPECT_FALSE(read_tool_result_archive(t.string(), "toolu_nope", true));
}

}  // namespace
}  // namespace ondrel::session_data

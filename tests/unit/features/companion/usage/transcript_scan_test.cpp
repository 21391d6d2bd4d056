#include "features/companion/usage/transcript_scan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/sandbox.hpp"
#include "support/transcript_lines.hpp"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using testing::tool_result_line;
using testing::tool_use_line;
using testing::write_text;

TEST(TranscriptScan, CountsClassesRereadsAndFailures) {
  reset_transcript_scans_for_tests();
  testing::Sandbox sb;
  const fs::path& root = sb.root;
  fs::path file = root / "t.jsonl";
  std::string t;
  t += tool_use_line("a1", "Read", {{"file_path", "./src/a.rs"}});
  t += tool_use_line("a2", "Read", {{"file_path", "/w/p/src/a.rs"}});
  t += tool_use_line("a3", "mcp__ondrel__ctx_read", {{"path", "src/a.rs"}, {"mode", "full"}});
  t += tool_use_line("a4", "Read", {{"file_path", "src/a.rs"}, {"limit", 5}});  // not whole
  t += tool_use_line("a5", "mcp__ondrel__ctx_call", {{"name", "ctx_search"}, {"arguments", Json::object()}});
  t += tool_use_line("a6", "mcp__ondrel__ctx_knowledge", {{"action", "remember"}});
  t += tool_use_line("a7", "mcp__ondrel__ctx_knowledge", Json::object());
  t += tool_use_line("b1", "Bash", {{"command", "make test\nsecond"}});
  t += tool_result_line("b1", "boom [exit:2]");
  t += tool_use_line("b2", "Bash", {{"command", "make test"}});
  t += tool_result_line("b2", Json::array({{{"text", "[exit:0] then [exit:12]"}}}));
  t += tool_use_line("b3", "Bash", {{"command", " make test "}});
  t += tool_result_line("b3", "x", true);
  t += tool_use_line("c1", "mcp__ondrel__ctx_shell", {{"command", "ls"}});
  t += tool_result_line("c1", "[Firewalled 3 lines] [Firewalled again]");
  t += tool_result_line("never", "[exit:1]");
  write_text(file, t + tool_use_line("a8", "Read", {{"file_path", "src/a.rs"}}).substr(0, 40));  // unfinished last line
  auto u = count_rereads(file.string(), "/w/p/");
  ASSERT_TRUE(u.found);
  EXPECT_EQ(u.counts.reads, 1u);
  EXPECT_EQ(u.counts.searches, 1u);
  EXPECT_EQ(u.counts.recalls, 1u);
  EXPECT_EQ(u.counts.other, 1u);  // "remember"; a knowledge call without an action is a recall
  EXPECT_EQ(u.counts.shell, 1u);
  EXPECT_EQ(u.counts.kept_out, 1u);
  EXPECT_EQ(u.counts.all_calls, 11u);
  ASSERT_EQ(u.waste.size(), 1u);
  EXPECT_EQ(u.waste[0].to_json(),
            Json::parse(R"({"kind":"failing","target":"make test","count":3,"ts":"2024-05-01T11:00:00Z"})"));

  // The rest of the line arrives: a fourth whole read; an oversized edit
  // line after it is skipped without a trace, so the re-read stays.
  write_text(file, t + tool_use_line("a8", "Read", {{"file_path", "src/a.rs"}}));
  u = count_rereads(file.string(), "/w/p/");
  ASSERT_EQ(u.waste.size(), 2u);
  EXPECT_EQ(u.waste[1].to_json(),
            Json::parse(R"({"kind":"reread","target":"/w/p/src/a.rs","count":4,"ts":"2024-05-01T10:00:08Z"})"));
  std::string big = tool_use_line(
      "e1", "Edit", {{"file_path", "/w/p/src/a.rs"}, {"new_string", std::string(kTranscriptLineLimit, 'x')}});
  {
    std::ofstream(file, std::ios::app) << big;
  }
  u = count_rereads(file.string(), "/w/p/");
  EXPECT_EQ(u.waste.size(), 2u);
  EXPECT_EQ(u.counts.all_calls, 12u);
  // A line of the limit's length counts; one invalid byte in it decodes as
  // three and puts it past the limit, so the edit of a.rs is skipped.
  auto at_limit = [](const std::string& id, const std::string& path) {
    std::string line = tool_use_line(id, "Edit", {{"file_path", path}, {"new_string", ""}});
    line.insert(line.find("\"new_string\":\"") + 14, kTranscriptLineLimit + 1 - line.size(), 'x');
    return line;
  };
  std::string bad = at_limit("e3", "/w/p/src/a.rs");
  bad[bad.find("xx")] = '\xff';
  {
    std::ofstream(file, std::ios::app) << at_limit("e2", "/w/p/src/b.rs") << bad;
  }
  u = count_rereads(file.string(), "/w/p/");
  EXPECT_EQ(u.waste.size(), 2u);
  EXPECT_EQ(u.counts.all_calls, 13u);

  // Emptied: an empty state, and the stored one stays, so a file written
  // again past the old end reads on from there.
  const auto end = fs::file_size(file);
  write_text(file, "");
  u = count_rereads(file.string(), "/w/p");
  EXPECT_TRUE(u.found);
  EXPECT_EQ(u.counts.all_calls, 0u);
  EXPECT_TRUE(u.waste.empty());
  write_text(file, std::string(end - 1, ' ') + "\n" + tool_use_line("g1", "Bash", {{"command", "ls"}}));
  u = count_rereads(file.string(), "/w/p/");
  EXPECT_EQ(u.counts.all_calls, 14u);
  EXPECT_EQ(u.waste.size(), 2u);
  EXPECT_FALSE(count_rereads((root / "none").string(), "/").found);

  // Shrunk to an unfinished line, then grown past the old end: only the new
  // file's lines count.
  write_text(file, t);
  EXPECT_EQ(count_rereads(file.string(), "/w/p/").counts.all_calls, 11u);
  write_text(file, "{\"type\"");
  EXPECT_EQ(count_rereads(file.string(), "/w/p/").counts.all_calls, 0u);
  std::string fresh;
  size_t lines = 0;
  while (fresh.size() <= t.size()) fresh += tool_use_line("f" + std::to_string(lines++), "Bash", {{"command", "ls"}});
  write_text(file, fresh);
  EXPECT_EQ(count_rereads(file.string(), "/w/p/").counts.all_calls, lines);
}

}  // namespace
}  // namespace ondrel

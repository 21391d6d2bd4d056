#include "features/session_data/subagents.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "features/hostfs/service.hpp"
#include "support/sandbox.hpp"

namespace ondrel::session_data {
namespace {

using testing::Sandbox;

std::string assistant_line(Json content, const char* ts = "2025-06-01T10:00:00.250Z") {
  return Json{{"type", "assistant"}, {"timestamp", ts}, {"message", {{"content", content}}}}.dump() + "\n";
}

TEST(SubagentTimestamps, ConvertLikeAStandardUtcConversion) {
  EXPECT_EQ(timestamp_ms("2025-06-01T10:00:00.250Z"), 1748772000250);
  EXPECT_EQ(timestamp_ms("2025-06-01T10:00:00Z"), 1748772000000);
  EXPECT_EQ(timestamp_ms("2025-06-01T10:00:00.2Z"), 1748772000000);
  EXPECT_EQ(timestamp_ms("1970-01-01T00:00:00.000Z"), 0);
  EXPECT_EQ(timestamp_ms("2024-02-29T23:59:59.999Z"), 1709251199999);
}

TEST(SubagentSummaries, CountStepsAndKeepTheLastToolAndText) {
  SubagentSummary s;
  summarise_lines(s, Json{{"type", "user"}, {"timestamp", "1970-01-01T00:00:00Z"}}.dump() + "\n" +
                         assistant_line(Json::array(
                             {Json{{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}},
                              Json{{"type", "tool_use"}, {"input", {{"path", "x"}}}},
                              Json{{"type", "tool_use"}, {"name", "Read"}, {"input", {{"file_path", "a"}}}}})) +
                         assistant_line(Json::array({Json{{"type", "text"}, {"text", std::string(700, 'z')}}})) +
                         assistant_line(Json::array({Json{{"type", "text"}, {"text", "   "}}})));
  EXPECT_EQ(s.started, 1748772000250);  // the midnight of 1970 is passed over
  EXPECT_EQ(s.steps, 3u);
  EXPECT_EQ(s.last_tool, std::make_pair(std::string("Read"), std::string("a")));
  EXPECT_EQ(s.last_text, std::string(600, 'z'));
}

struct SubagentFolder : ::testing::Test {
  Sandbox box;
  std::filesystem::path folder;
  void SetUp() override {
    reset_subagent_cache_for_tests();
    box.set_env("CLAUDE_CONFIG_DIR", box.root.string());
    box.write("projects/-work-p/abc.jsonl", "{}\n");
    folder = box.mkdir("projects/-work-p/abc/subagents");
  }
  void agent(const std::string& id, const std::string& meta, const std::string& transcript) {
    if (!meta.empty()) box.write("projects/-work-p/abc/subagents/agent-" + id + ".meta.json", meta);
    if (!transcript.empty()) box.write("projects/-work-p/abc/subagents/agent-" + id + ".jsonl", transcript);
  }
};

TEST_F(SubagentFolder, RecordsTakeTheirDefaultsAndNeedBothFiles) {
  HostFileService host_files;
  agent("a1", "not json", assistant_line(Json::array()));
  agent("a2", R"({"spawnDepth":0,"requestShape":"Background","finished":"true","toolUseId":"t2","model":"m"})",
        assistant_line(Json::array(), "2025-06-01T10:00:01Z"));
  agent("a3", "{}", "");                           // no transcript
  agent("a4", "", assistant_line(Json::array()));  // no description
  agent("", "{}", assistant_line(Json::array(), "2025-06-01T09:00:00Z"));
  auto list = list_subagents(host_files, std::nullopt, "/work/p", "abc");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].agent_id, "a2");  // newest start first
  EXPECT_EQ(list[0].depth, 0u);
  EXPECT_FALSE(list[0].background);
  EXPECT_FALSE(list[0].finished);
  EXPECT_EQ(list[0].model, "m");
  EXPECT_EQ(list[1].agent_id, "a1");
  EXPECT_EQ(list[1].to_json().dump(), Json({{"agent_id", "a1"},
                                            {"tool_use_id", ""},
                                            {"description", "Subagent"},
                                            {"kind", "general-purpose"},
                                            {"model", nullptr},
                                            {"effort", nullptr},
                                            {"background", false},
                                            {"finished", false},
                                            {"depth", 1},
                                            {"started", 1748772000250},
                                            {"updated", list[1].updated},
                                            {"steps", 0},
                                            {"last_tool", nullptr},
                                            {"last_text", nullptr}})
                                          .dump());
  EXPECT_EQ(list[2].agent_id, "");
  EXPECT_TRUE(list_subagents(host_files, std::nullopt, "/work/p", "nothere").empty());
}

TEST_F(SubagentFolder, ChangedTranscriptIsSummarisedAgain) {
  HostFileService host_files;
  agent("a1", "{}",
        assistant_line(Json::array({Json{{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "one"}}}}})));
  auto first = list_subagents(host_files, std::nullopt, "/work/p", "abc");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].steps, 1u);
  auto path = folder / "agent-a1.jsonl";
  // A line still being written counts, and is read again once complete.
  std::string next = assistant_line(
      Json::array({Json{{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "two"}}}}}));
  std::ofstream(path, std::ios::app) << next.substr(0, next.size() - 1);
  auto partial = list_subagents(host_files, std::nullopt, "/work/p", "abc");
  EXPECT_EQ(partial[0].steps, 2u);
  std::ofstream(path, std::ios::app) << "\n" << assistant_line(Json::array({Json{{"type", "text"}, {"text", "done"}}}));
  auto grown = list_subagents(host_files, std::nullopt, "/work/p", "abc");
  EXPECT_EQ(grown[0].steps, 2u);
  EXPECT_EQ(grown[0].last_tool->second, "two");
  EXPECT_EQ(grown[0].last_text, "done");
  // Written anew and larger: nothing of the old content is left.
  auto read = Json{{"type", "tool_use"}, {"name", "Read"}, {"input", {{"file_path", "x"}}}};
  box.write("projects/-work-p/abc/subagents/agent-a1.jsonl",
            Json{{"type", "user"}, {"timestamp", "2025-07-01T00:00:00Z"}}.dump() + "\n" +
                assistant_line(Json::array({read, read, read})) + assistant_line(Json::array({read})));
  auto rewritten = list_subagents(host_files, std::nullopt, "/work/p", "abc");
  EXPECT_EQ(rewritten[0].steps, 4u);
  EXPECT_EQ(rewritten[0].last_tool, std::make_pair(std::string("Read"), std::string("x")));
  EXPECT_EQ(rewritten[0].last_text, std::nullopt);
  EXPECT_EQ(rewritten[0].started, 1751328000000u);
}

TEST_F(SubagentFolder, SubTranscriptKeepsSideChainsAndChecksTheId) {
  HostFileService host_files;
  agent("a1", "{}",
        Json{{"type", "user"}, {"isSidechain", true}, {"message", {{"content", "Count the files"}}}}.dump() + "\n");
  auto v = read_subagent_transcript(host_files, std::nullopt, "/work/p", "abc", "a1", 400);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->items.size(), 1u);
  EXPECT_EQ(v->items[0].text, "Count the files");
  EXPECT_FALSE(read_subagent_transcript(host_files, std::nullopt, "/work/p", "abc", "a-1", 400));
  EXPECT_FALSE(read_subagent_transcript(host_files, std::nullopt, "/work/p", "abc", "../a1", 400));
}

}  // namespace
}  // namespace ondrel::session_data

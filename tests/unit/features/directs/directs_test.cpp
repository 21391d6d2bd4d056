#include "features/directs/directs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/sandbox.hpp"

namespace ondrel::directs {
namespace {

using testing::Sandbox;
namespace fs = std::filesystem;

std::string user_line(const std::string& ts, const std::string& text) {
  return json::dump(Json{{"type", "user"}, {"timestamp", ts}, {"message", {{"role", "user"}, {"content", text}}}});
}

std::string element(const std::string& attrs, const std::string& body) {
  return "<cross-session-message " + attrs + ">" + body + "</cross-session-message>";
}

void set_age(const fs::path& p, std::chrono::seconds age) {
  auto when = fs::file_time_type::clock::now() - age;
  fs::last_write_time(p, when);
}

class DirectsTest : public ::testing::Test {
 protected:
  Sandbox box;
  fs::path config = box.mkdir("claude");
  void SetUp() override { box.set_env("CLAUDE_CONFIG_DIR", config.string()); }
  fs::path transcript(const std::string& project, const std::string& id, const std::string& text) {
    return box.write("claude/projects/" + project + "/" + id + ".jsonl", text);
  }
  std::vector<DirectMessage> scan() { return scan_direct_messages(kMaxAge, kMaxMessages); }
};

TEST_F(DirectsTest, FindsElementsWithSenderAndIds) {
  transcript(
      "-w-a", "s-111",
      json::dump(Json{{"type", "assistant"}, {"message", {{"content", element("from=\"x\"", "ignored")}}}}) + "\n" +
          user_line("2026-03-15T10:00:00Z", element("from-name=\"fixer\" from=\"other\"", "one") + " and " +
                                                element("from=\"plain\"", "two") + element("id=\"1\"", "three")) +
          "\n" +
          // A type member written with a blank is not Claude Code's.
          "{\"type\": \"user\",\"message\":{\"content\":\"" + "<cross-session-message>x</cross-session-message>" +
          "\"}}\n" + user_line("2026-03-15T09:00:00Z", element("from=\"open\"", "no close")).substr(0, 60) + "\n");
  auto got = scan();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, "dm:s-111:2026-03-15T10:00:00Z:0");
  EXPECT_EQ(got[0].from_name, "fixer");
  EXPECT_EQ(got[0].message, "one");
  EXPECT_EQ(got[1].id, "dm:s-111:2026-03-15T10:00:00Z:1");
  EXPECT_EQ(got[1].from_name, "plain");
  EXPECT_EQ(got[2].from_name, "session");
  EXPECT_EQ(got[2].to_session, "s-111");
  EXPECT_EQ(got[0].to_json()["to_session"], "s-111");
}

TEST_F(DirectsTest, ContentArraysAndTheMarkerCut) {
  Json line = {
      {"type", "user"},
      {"timestamp", "2026-03-15T11:00:00Z"},
      {"message",
       {{"content",
         {{{"type", "text"}, {"text", "<cross-session-message from=\"a\">\n  Please rebase.\n"}},
          {{"type", "tool_result"}, {"content", "  <session-notice/>\nThe session that sent this message waits."}},
          {{"type", "image"}},
          {{"type", "text"}, {"text", "</cross-session-message>"}}}}}}};
  transcript("p", "s-2", json::dump(line) + "\n");
  auto got = scan();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "Please rebase.");

  EXPECT_EQ(parse_direct_message("Hi\n<keep-me/>\nmore text\n"), "Hi\n<keep-me/>\nmore text");
  EXPECT_EQ(parse_direct_message("Hi\n<end-marker/>\n  \n"), "Hi");
  EXPECT_EQ(parse_direct_message("Hi\n<Not-A-Marker/>\nThe session that sent this message"),
            "Hi\n<Not-A-Marker/>\nThe session that sent this message");
  EXPECT_EQ(tag_attribute("<x from=\"\"", "from"), "");
  EXPECT_EQ(tag_attribute("<x from=\"open", "from"), std::nullopt);
  EXPECT_EQ(tag_attribute("<x data-from=\"y\"", "from"), "y");
}

TEST_F(DirectsTest, AgeTailOrderAndLimits) {
  // Only the last 6 MiB of a large transcript are read.
  std::string big = user_line("2026-03-15T01:00:00Z", element("from=\"early\"", "lost")) + "\n";
  big += std::string(4 * 1024 * 1024, 'x') + "\n";
  big += std::string(6 * 1024 * 1024 - 200, 'y') + "\n";
  big += user_line("2026-03-15T02:00:00Z", element("from=\"late\"", "kept")) + "\n";
  transcript("p", "big", big);
  auto old = transcript("p", "old", user_line("2026-03-15T03:00:00Z", element("from=\"old\"", "x")) + "\n");
  set_age(old, std::chrono::hours(37));
  transcript("p", "nots", user_line("", element("from=\"nots\"", "x")).replace(0, 0, "") + "\n");
  // Files beside the project folders and below them are not read.
  box.write("claude/projects/loose.jsonl", user_line("2026-03-15T04:00:00Z", element("from=\"loose\"", "x")));
  box.write("claude/projects/p/sub/deep.jsonl", user_line("2026-03-15T04:00:00Z", element("from=\"deep\"", "x")));
  auto got = scan();
  std::vector<std::string> from;
  for (const auto& m : got) from.push_back(m.from_name);
  EXPECT_EQ(from, (std::vector<std::string>{"late", "nots"}));

  // A line written after the size was taken is read too, past 6 MiB from
  // where the read began.
  const uint64_t taken = big.size();
  auto grown = box.write("grown.jsonl",
                         big + user_line("2026-03-15T02:30:00Z", element("from=\"after\"", "new")) + "\n");
  from.clear();
  for (const auto& m : read_transcript(grown, taken, "grown")) from.push_back(m.from_name);
  EXPECT_EQ(from, (std::vector<std::string>{"late", "after"}));

  std::string many;
  for (int i = 0; i < 450; ++i) {
    char ts[32];
    std::snprintf(ts, sizeof ts, "2026-03-16T00:%02d:%02dZ", i / 60, i % 60);
    many += user_line(ts, element("from=\"m\"", std::to_string(i))) + "\n";
  }
  transcript("q", "many", many);
  got = scan();
  ASSERT_EQ(got.size(), 400u);
  EXPECT_EQ(got.front().message, "449");
  EXPECT_EQ(got.back().message, "50");
}

TEST_F(DirectsTest, UnchangedTranscriptsAreNotReadAgain) {
  auto p = transcript("p", "s", user_line("2026-03-15T01:00:00Z", element("from=\"a\"", "one")) + "\n");
  ASSERT_EQ(scan().size(), 1u);
  const uint64_t reads = transcripts_read();
  ASSERT_EQ(scan().size(), 1u);
  EXPECT_EQ(transcripts_read(), reads);
  // A new modification time makes it be read again.
  set_age(p, std::chrono::seconds(5));
  ASSERT_EQ(scan().size(), 1u);
  EXPECT_EQ(transcripts_read(), reads + 1);
  // A transcript that grew too old is dropped.
  set_age(p, std::chrono::hours(37));
  EXPECT_TRUE(scan().empty());
  set_age(p, std::chrono::seconds(1));
  ASSERT_EQ(scan().size(), 1u);
  EXPECT_EQ(transcripts_read(), reads + 2);
}

TEST_F(DirectsTest, NoTranscriptsFolderIsEmpty) {
  box.set_env("CLAUDE_CONFIG_DIR", box.path("none").string());
  EXPECT_TRUE(scan().empty());
}

}  // namespace
}  // namespace ondrel::directs

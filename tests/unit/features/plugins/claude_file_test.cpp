/*
 * Holds the quick reader of Claude's settings text to the full reader: both get the same text and
 * the same list of wanted project paths, and must build the same JSON or fail with the same words.
 * One test spells out what is built, namely the server member and the wanted projects. Another
 * runs a table of odd and broken texts plus generated long strings through the shared comparison,
 * and the last contrasts deep nesting in a skipped member with the same nesting in a built one.
 */
#include "features/plugins/claude_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ondrel;
using namespace ondrel::plugins;

namespace {

const std::vector<std::string> kWanted = {"/home/u/p", "/home/u/\xC3\xA9"};

// The quick pass must answer exactly what the library's full reader
// answers: the same built members, or the same error text.
void expect_same(const std::string& text) {
  auto quick = read_claude_members(text, kWanted);
  auto full = read_claude_members_full(text, kWanted);
  // Stops here on a mismatch, because the lines below read the value or the error of both results
  // according to the full reader alone.
  ASSERT_EQ(quick.has_value(), full.has_value()) << text;
  if (full) EXPECT_EQ(json::dump(*quick), json::dump(*full)) << text;
  else EXPECT_EQ(quick.error(), full.error()) << text;
}

TEST(ClaudeFileTest, BuildsOnlyTheServersAndTheWantedProjects) {
  std::string text =
      R"({"numStartups": 12, "history": [{"display": "a \"quoted\" \u00e9 \ud83d\ude00 line", "n": -1.5e-3}],
    "mcpServers": {"gh": {"command": "npx", "args": ["-y"], "n": 10.50, "big": 18446744073709551615}},
    "projects": {"/home/u/other": {"history": [[], {}, [true, false, null]], "mcpServers": {"x": {}}},
                 "/home/u/p": {"mcpServers": {"loc": {"url": "https://l"}}, "allowedTools": []},
                 "/home/u/\u00e9": {"k": "v"}},
    "tail": "é"})";
  auto doc = read_claude_members(text, kWanted);
  ASSERT_TRUE(doc) << doc.error();
  std::vector<std::string> members, projects;
  for (const auto& [k, v] : doc->items()) members.push_back(k);
  for (const auto& [k, v] : (*doc)["projects"].items()) projects.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"mcpServers", "projects"}));
  // Order counts as well as content: the text lists the two wanted paths in the order of kWanted,
  // with the unwanted one before them.
  EXPECT_EQ(projects, kWanted);
  EXPECT_EQ((*doc)["mcpServers"]["gh"]["command"], "npx");
  expect_same(text);
}

TEST(ClaudeFileTest, AnswersAsTheFullReaderForOddAndBrokenTexts) {
  const std::vector<std::string> texts = {
      // well formed, in shapes the quick pass leaves to the full reader
      "{}",
      " \n{ } \n",
      "[]",
      "\"x\"",
      "\xEF\xBB\xBF{\"mcpServers\": {}}",
      R"({"projects": []})",
      R"({"mcpServers": {"a": 1}, "mcpServers": {"b": 2}})",
      R"({"x": 1e-400, "mcpServers": {}})",
      R"({"x": 1E+2, "projects": {"/home/u/p": 0.5}})",
      // broken in a part that is passed over
      R"({"history": [1, 2,], "mcpServers": {}})",
      "{\"history\": \"tab\tinside\"}",
      R"({"history": "\x"})",
      R"({"history": "\ud800"})",
      R"({"history": "\udc00\ud800"})",
      R"({"history": "\ud800\u0041"})",
      "{\"history\": \"\xC0\xAF\"}",
      "{\"history\": \"\xED\xA0\x80\"}",
      "{\"history\": \"\xF4\x90\x80\x80\"}",
      "{\"history\": \"\xE2\x82\"}",
      R"({"history": 01})",
      R"({"history": -})",
      R"({"history": 1.})",
      R"({"history": 1e})",
      R"({"history": 1e400})",
      "{\"history\": 1" + std::string(400, '0') + "}",
      R"({"history": tru})",
      R"({"history": nulll})",
      R"({"history": [}})",
      R"({"history": {"a" 1}})",
      R"({"history": {"a": 1,}})",
      R"({"projects": {"/home/u/other": [1 2]}})",
      // broken around the members that are built
      R"({"mcpServers": {"a": }})",
      R"({"projects": {"/home/u/p": {"a": 1e400}}})",
      R"({"mcpServers": {}} x)",
      R"({"mcpServers": {}})"
      "\n,",
      "{\"mcpServers\": {}",
      "{",
      "",
      "{\"a\": \"unterminated",
  };
  // A broken text passes when both readers fail with equal errors; the table itself does not say
  // which texts are refused.
  for (const auto& t : texts) expect_same(t);
  // Long strings are passed over several bytes at a time: what must stop
  // the scan is found at every offset.
  for (std::string odd : {"\x01", "\x1f", "\xC0", "\xE2\x82", "\\q", "\\n", "\"", "\xC3\xA9", "\x7f"})
    for (std::size_t at = 0; at < 17; ++at)
      expect_same(R"({"history": ")" + std::string(at, 'a') + odd + std::string(12, 'b') + R"(", "mcpServers": {}})");
}

TEST(ClaudeFileTest, PassesOverDeepNestingButRefusesItWhereItIsBuilt) {
  std::string deep = std::string(300, '[') + std::string(300, ']');
  auto passed = read_claude_members(R"({"history": )" + deep + "}", kWanted);
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_EQ(json::dump(*passed), "{}");
  // Agreement alone would also hold if both readers accepted the text, so the next line pins that
  // the quick one refuses it.
  expect_same(R"({"mcpServers": {"a": )" + deep + "}}");
  EXPECT_FALSE(read_claude_members(R"({"mcpServers": {"a": )" + deep + "}}", kWanted));
}

}  // namespace

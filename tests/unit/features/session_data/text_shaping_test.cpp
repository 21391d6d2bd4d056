#include "features/session_data/text_shaping.hpp"

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace ondrel::session_data {
namespace {

using testing::EnvGuard;

TEST(ShapeDisplayText, CutsLinesAndLengthAndMarksTheCut) {
  EnvGuard home("HOME", "/home/me");
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "line " + std::to_string(i) + "\n";
  std::string shaped = shape_display_text(twenty);
  EXPECT_TRUE(shaped.starts_with("line 0\n"));
  EXPECT_TRUE(shaped.ends_with("line 11\u2026"));

  EXPECT_EQ(shape_display_text(std::string(600, 'x')), std::string(600, 'x'));
  EXPECT_EQ(shape_display_text(std::string(700, 'x')), std::string(600, 'x') + "\u2026");
  EXPECT_EQ(shape_display_text("  keep me \n"), "keep me");
}

TEST(ShapeDisplayText, MasksSecretsAndShortensHomes) {
  EnvGuard home("HOME", "/home/me");
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"cd /home/me/src", "cd ~/src"},
      {"see /home/ann/x", "see ~/x"},
      {"(/Users/ann)", "(~)"},
      {"/srv/home/ann/x", "/srv/home/ann/x"},
      {"a.b/home/ann", "a.b/home/ann"},
      // Punctuation of other scripts is not a letter; their letters are.
      {"\u201c/home/ann/src\u201d", "\u201c~/src\u201d"},
      {"\u00ab/home/ann", "\u00ab~"},
      {"\u2192/home/ann", "\u2192~"},
      {"\u00e9/home/ann", "\u00e9/home/ann"},
      // A NUL byte is part of the user name.
      {std::string_view("/home/ann\0x/src", 15), "~/src"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape_display_text(c.in), c.out) << c.in;
  std::string url = shape_display_text("git push https://bob:hunter2@example.com/r.git");
  EXPECT_EQ(url.find("hunter2"), std::string::npos) << url;
  std::string header = shape_display_text("curl -H 'Authorization: Bearer sk-abcdefghijklmnopqrstuvwxyz123456'");
  EXPECT_EQ(header.find("abcdefghijklmnopqrstuvwxyz123456"), std::string::npos) << header;
  std::string token = shape_display_text("curl -H \"PRIVATE-TOKEN: abcd1234efgh5678\" https://gitlab.example/api");
  EXPECT_EQ(token.find("abcd1234efgh5678"), std::string::npos) << token;
}

TEST(PastedContent, UnwrapsCompleteBlocksOnly) {
  EXPECT_FALSE(unwrap_pasted_content("plain text"));
  EXPECT_FALSE(unwrap_pasted_content("before <pasted_content id=\"1\">never closed"));
  auto u = unwrap_pasted_content("Look: <pasted_content id=\"1\">\nbody line\n</pasted_content id=\"1\"> thanks");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, "Look: body line thanks");
  // Any white space may open the attributes, a no-break space too.
  auto nbsp = unwrap_pasted_content("a <pasted_content\u00A0id=1>\nB\n</pasted_content\u00A0id=1> c");
  ASSERT_TRUE(nbsp);
  EXPECT_EQ(*nbsp, "a B c");
  // A tag name that only begins the same is not a pasted block.
  EXPECT_FALSE(unwrap_pasted_content("<pasted_contentx>a</pasted_contentx>"));
}

TEST(CrossSessionMessage, ReadsSenderAndBodyWithoutFooter) {
  auto m = parse_cross_session_message(
      "<cross-session-message from-name=\"planner\">Please rebase.\n<reply-hint/>\nThe session that sent this "
      "message waits.</cross-session-message>");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->from, "planner");
  EXPECT_EQ(m->body, "Please rebase.");
  auto anon = parse_cross_session_message("<cross-session-message>hi</cross-session-message>");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->from, "another session");
  EXPECT_FALSE(parse_cross_session_message("<cross-session-message>unclosed"));
  // Only a closing line that is a bare tag of lower-case letters and "-" is a
  // footer; a tag line in the middle of the body is kept.
  const std::pair<std::string, std::string> bodies[] = {
      {"a\n<x-y/>\nmore text", "a\n<x-y/>\nmore text"},
      {"a\n<x-y/>\n", "a"},
      {"Hello\n<note from=\"x\"/>", "Hello\n<note from=\"x\"/>"},
      {"Hello\n<br />", "Hello\n<br />"},
  };
  for (const auto& [body, shown] : bodies) {
    auto msg = parse_cross_session_message("<cross-session-message>" + body + "</cross-session-message>");
    ASSERT_TRUE(msg) << body;
    EXPECT_EQ(msg->body, shown) << body;
  }
}

TEST(ToolFacts, SummaryActionAndPaths) {
  EnvGuard home("HOME", "/home/me");
  EXPECT_EQ(tool_input_summary(Json{{"command", 5}, {"file_path", "a.txt"}}), "a.txt");
  EXPECT_EQ(tool_input_summary(Json{{"command", "ls\r\nrm -rf x"}}), "ls");
  EXPECT_EQ(tool_input_summary(Json{{"command", std::string(300, 'c')}}), std::string(200, 'c'));
  EXPECT_EQ(tool_input_summary(Json::array()), "");

  EXPECT_EQ(tool_change_action("mcp__files__Write"), "written");
  EXPECT_EQ(tool_change_action("MultiEdit"), "edited");
  EXPECT_EQ(tool_change_action("Artifact"), "published");
  EXPECT_FALSE(tool_change_action("Read"));
  EXPECT_FALSE(tool_change_action("mcp__x__Grep"));

  EXPECT_EQ(absolute_tool_path("/p/", "src/x"), "/p/src/x");
  EXPECT_EQ(absolute_tool_path("/p", "~/x"), "/home/me/x");
  EXPECT_EQ(absolute_tool_path("/p", "/abs"), "/abs");

  Json input{{"file_path", "a"}, {"ops", Json::array({Json{{"path", "a"}}, Json{{"notebook_path", "b"}}})}};
  EXPECT_EQ(tool_input_paths(input), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(tool_input_paths(Json("x")).empty());
}

}  // namespace
}  // namespace ondrel::session_data

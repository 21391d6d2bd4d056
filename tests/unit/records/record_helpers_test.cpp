/*
 * Runs the small list and text helpers of the records code on hand-made input and compares whole
 * results, so that entries kept, dropped or left alone all show.
 */
#include "records/record_helpers.hpp"

#include <gtest/gtest.h>

using namespace ondrel;

TEST(RecordHelpers, ListsEntriesAndVersionLines) {
  // Names match in full and by case: both TERM entries go, while TERMINFO and the lower-case term
  // stay in their old order.
  NameValues env{{"TERM", "x"},         {"PATH", "/b"},    {"COLORTERM", "y"}, {"HOME", "/h"},
                 {"TERM_PROGRAM", "z"}, {"TERMINFO", "t"}, {"term", "keep"},   {"TERM", "again"}};
  EXPECT_EQ(strip_terminal_env(env), (NameValues{{"PATH", "/b"}, {"HOME", "/h"}, {"TERMINFO", "t"}, {"term", "keep"}}));
  EXPECT_EQ(strip_lead_header({{"X-Cloud-Lead", "1"}, {"x-cloud-leader", "2"}, {"a", "3"}}),
            (NameValues{{"x-cloud-leader", "2"}, {"a", "3"}}));
  // Being present is enough; the value may be empty.
  EXPECT_TRUE(env_has_ws_build({{"ONDREL_WS_BUILD", ""}}));
  EXPECT_FALSE(env_has_ws_build({{"ondrel_ws_build", "1"}}));
  EXPECT_FALSE(env_has_ws_build({}));

  // Only an object whose p is a listed string gets u set to true; a p of 1 does not match "1".
  auto marked = mark_listed_entries({Json{{"p", "a"}, {"u", false}}, Json{{"p", 1}}, Json("a"), Json{{"p", "b"}}},
                                    {"1", "a", "b"});
  EXPECT_EQ(Json(marked).dump(), R"([{"p":"a","u":true},{"p":1},"a",{"p":"b","u":true}])");

  EXPECT_TRUE(app_server_entries({}).empty());
  auto e = app_server_entries({{"ws", "/bin/ws", {}, {}}});
  EXPECT_EQ(
      e[0].dump(),
      R"({"agent":"app","scope":"app","name":"ws","file":"","transport":"stdio","command":"/bin/ws","args":[],)"
      R"("url":"","env":[],"headers":[],"enabled":true,"editable":false,"lock":null,"plugin":null,"roles":null})");

  EXPECT_EQ(mentions_claude_code("2.0.1 (Claude Code)\n"), "2.0.1 (Claude Code)");
  EXPECT_EQ(mentions_claude_code("CLAUDE code\r\n"), "CLAUDE code");
  EXPECT_EQ(mentions_claude_code("\n   1.2.3  \nlater"), std::nullopt);
  EXPECT_EQ(mentions_claude_code(""), std::nullopt);
}

/*
 * Pins the text rules that tell what a transcript entry means. They sort messages into app
 * updates, agent messages and words from a person, decide whether a reply ends by asking
 * something, and recognise a hand-off and the tool's confirmation that it was saved.
 */
#include "features/orchestrator/transcript_marks.hpp"

#include <gtest/gtest.h>

using namespace ondrel;

TEST(TranscriptMarks, UpdatesAndWhoWrote) {
  EXPECT_EQ(update_kind("Update from Ondrel\n- **Plan tick** 3 due"), UpdateKind::tick);
  EXPECT_EQ(update_kind("Update from Ondrel\n- a worker finished"), UpdateKind::update);
  // Leading blanks and an opening pasted_content tag are removed before the text is judged.
  EXPECT_EQ(update_kind("  <pasted_content id=1> Update from Ondrel\n- **Plan tick**"), UpdateKind::tick);
  EXPECT_EQ(update_kind("Hello"), UpdateKind::none);
  // A tag that never closes is kept, and only the blanks before it go.
  EXPECT_EQ(strip_pasted_content("  <pasted_content no close"), "<pasted_content no close");
  EXPECT_TRUE(written_by_person("Please look at the build"));
  for (const char* t : {"", "   ", "<command-name>x", "Update from Ondrel", "Message from the Rovur: hi",
                        "Message from an agent working with you through Ondrel: done"})
    EXPECT_FALSE(written_by_person(t)) << t;
  EXPECT_TRUE(is_wake_while_asking("Message from an agent working with you through Ondrel: done"));
  EXPECT_TRUE(is_wake_while_asking("Update from Ondrel"));
  EXPECT_FALSE(is_wake_while_asking("Please go on"));
}

TEST(TranscriptMarks, ListItemsAndQuestions) {
  // A marker is a bullet, one or two digits, or one letter, and a blank must follow it. So "12. a"
  // is an item but "123. a" and "1.a" are not.
  for (const char* yes : {"- a", "* a", "+ a", "\u2022 a", "12. a", "1) a", "b) a", "  3. a"})
    EXPECT_TRUE(is_list_item(yes)) << yes;
  for (const char* no : {"123. a", "ab. a", "a1. a", "1.a", "text", "-a", ""}) EXPECT_FALSE(is_list_item(no)) << no;
  EXPECT_TRUE(asks_the_person("Which one shall I take?\n\n1. the first\n2. the second"));
  EXPECT_TRUE(asks_the_person("Shall I go on?  "));
  EXPECT_FALSE(asks_the_person("Options:\n- a\n- b"));
  EXPECT_FALSE(asks_the_person("Shall I?\n\nI went ahead anyway."));
  // The closing list and the "Options:" line that leads into it are both passed over, so the
  // question above them decides. An ordinary closing paragraph is not passed over.
  EXPECT_TRUE(asks_the_person("Shall I?\n\nOptions:\n- a\n- b"));
  EXPECT_FALSE(asks_the_person(""));
}

TEST(TranscriptMarks, HandOffsAndTheirConfirmation) {
  auto text = [](const char* t) { return Json{{"type", "text"}, {"text", t}}; };
  EXPECT_TRUE(is_handoff_mark(text("The hand-off is written to knowledge."), ""));
  EXPECT_TRUE(is_handoff_mark(text("HANDOFF SAVED"), ""));
  EXPECT_FALSE(is_handoff_mark(text("I will prepare a hand-off."), ""));
  // Wraps the knowledge call inside ctx_call. The arguments arrive here as a string of JSON, so
  // they must be parsed first, and text that does not parse is no mark.
  auto call = [](Json args, const char* name = "mcp__ondrel__ctx_call") {
    return Json{{"type", "tool_use"},
                {"id", "t1"},
                {"name", name},
                {"input", {{"name", "ctx_knowledge"}, {"arguments", args}}}};
  };
  EXPECT_TRUE(is_handoff_mark(call(R"({"action":"remember","category":"HandOff"})"), ""));
  EXPECT_FALSE(is_handoff_mark(call(R"({"action":"recall","category":"handoff"})"), ""));
  EXPECT_FALSE(is_handoff_mark(call("not json"), ""));
  Json direct{{"type", "tool_use"}, {"name", "mcp__ondrel__ctx_knowledge"}, {"input", {{"key", " handoff-c1 "}}}};
  EXPECT_TRUE(is_handoff_mark(direct, "c1"));
  // A handoff- key counts only when it names the given conversation.
  EXPECT_FALSE(is_handoff_mark(direct, ""));
  EXPECT_FALSE(is_handoff_mark(Json{{"type", "image"}}, ""));

  // For a merge, the entry merged into must be a hand-off, in any letter case. "Remembered" and
  // "Updated" are accepted with any key, but only at the start of the text.
  EXPECT_TRUE(is_save_confirmation("Merged [a] into existing [HandOff/x] ok"));
  EXPECT_FALSE(is_save_confirmation("Merged [a] into existing [notes/x]"));
  EXPECT_FALSE(is_save_confirmation("Merged [a] and more"));
  EXPECT_TRUE(is_save_confirmation("  Remembered [handoff-1]"));
  EXPECT_TRUE(is_save_confirmation("Updated [k]"));
  EXPECT_FALSE(is_save_confirmation("(save failed) Remembered [k]"));
  EXPECT_FALSE(is_save_confirmation("Remem"));
  // The first item whose text is a string is taken. It needs no type.
  EXPECT_EQ(first_text(Json::parse(R"([{"type":"image"},{"text":5},{"text":"b"}])")), "b");
  EXPECT_EQ(first_text(Json::array()), std::nullopt);
}

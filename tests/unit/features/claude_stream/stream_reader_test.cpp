/*
 * Feeds lines of Claude's output to a loose session and checks the events they produce and the
 * state they leave on it. Lines depend on earlier ones: a tool result needs its tool call, and a
 * failed result is reported differently once a limit has been shown. A result line ends the turn
 * and, unless a stop was requested, sends the next waiting message. The queue tests set
 * turn_running, stop_requested and ended by hand to reach the states they need.
 */
#include <gtest/gtest.h>

#include <thread>

#include "features/claude_stream/stream_session.hpp"
#include "stream_test_support.hpp"
#include "support/eventually.hpp"
#include "support/sandbox.hpp"

namespace ondrel::claude_stream {
namespace {

using testing::LooseSession;

TEST(StreamReader, ResultLinesEndTheTurnWithTheirReason) {
  struct Case {
    const char* line;
    std::vector<std::string> types;
    std::string stop_reason;
    std::string first_message;  // of the classified event, when there is one
  };
  // A missing or empty stop_reason becomes end_turn. When the result text is empty, the strings in
  // errors are joined by line breaks and the number 7 is skipped. A limit is recognised from the
  // message's wording alone.
  const Case cases[] = {
      {R"({"type":"result","subtype":"success"})", {"turn_end"}, "end_turn", ""},
      {R"({"type":"result","subtype":"success","stop_reason":""})", {"turn_end"}, "end_turn", ""},
      {R"({"type":"result","subtype":"success","stop_reason":"max_tokens"})", {"turn_end"}, "max_tokens", ""},
      // "error..." subtypes fail even with is_error false; shorter ones never do.
      {R"({"type":"result","subtype":"error_during_execution","is_error":false})",
       {"error", "turn_end"},
       "error",
       "error_during_execution"},
      {R"({"type":"result","subtype":"erro"})", {"turn_end"}, "end_turn", ""},
      {R"({"type":"result","is_error":true,"result":"","errors":["one",7,"two"]})",
       {"error", "turn_end"},
       "error",
       "one\ntwo"},
      {R"({"type":"result","is_error":true,"result":"Claude AI usage limit reached|1700000000"})",
       {"limit", "turn_end"},
       "limit",
       "Claude AI usage limit reached|1700000000"},
  };
  for (const auto& c : cases) {
    // Each case gets its own session, because a limit shown by an earlier line changes how a later
    // failure is reported.
    LooseSession t;
    t.line(c.line);
    EXPECT_EQ(t.log.types(), c.types) << c.line;
    auto events = t.log.events();
    // The classified event comes first and the turn's end last. With a single event, front and
    // back are the same one.
    EXPECT_EQ(events.back()["stop_reason"], c.stop_reason) << c.line;
    if (!c.first_message.empty()) {
      EXPECT_EQ(events.front()["message"], c.first_message) << c.line;
    }
  }
}

TEST(StreamReader, ALimitShownInTheTurnIsNotReportedTwice) {
  LooseSession t;
  t.line(R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":60}})");
  // On a fresh session a failed result gives its own event before the turn's end. Here the limit
  // has already been shown, so only turn_end follows.
  t.line(R"({"type":"result","is_error":true,"result":"rate limited"})");
  auto events = t.log.events();
  ASSERT_EQ(t.log.types(), (std::vector<std::string>{"limit", "turn_end"}));
  EXPECT_EQ(events[0]["provider"], "anthropic");
  EXPECT_EQ(events[0]["message"], "Claude's usage limit is reached (resets 1970-01-01 00:01 UTC).");
  EXPECT_EQ(events[1]["stop_reason"], "limit");

  // An assistant line that reports a rate limit shows only the limit, and
  // the failed result after it a bare turn end.
  LooseSession u;
  u.line(R"({"type":"assistant","error":"rate_limit","message":{"content":[{"type":"text","text":"slow down"}]}})");
  // The text "x" says nothing about a limit, so the stop reason can only come from the assistant
  // line before it.
  u.line(R"({"type":"result","is_error":true,"result":"x"})");
  EXPECT_EQ(u.log.types(), (std::vector<std::string>{"limit", "turn_end"}));
  EXPECT_EQ(u.log.events()[0]["message"], "slow down");
  EXPECT_EQ(u.log.events()[1]["stop_reason"], "limit");
}

TEST(StreamReader, ResetTimes) {
  struct Case {
    const char* value;
    const char* text;
  };
  // Seconds are rounded down to the minute, also below zero: 59 stays at 00:00 and -1 falls to
  // 23:59 of the day before. 1709210096 is 12:34:56 on a leap day. Years are padded to four digits
  // after any minus sign. A fraction, a string and a number too large for a signed 64-bit integer
  // give no text at all.
  const Case cases[] = {{"0", " (resets 1970-01-01 00:00 UTC)"},
                        {"59", " (resets 1970-01-01 00:00 UTC)"},
                        {"60", " (resets 1970-01-01 00:01 UTC)"},
                        {"-1", " (resets 1969-12-31 23:59 UTC)"},
                        {"1709210096", " (resets 2024-02-29 12:34 UTC)"},
                        {"-62167219200", " (resets 0000-01-01 00:00 UTC)"},
                        {"-62167219201", " (resets -0001-12-31 23:59 UTC)"},
                        {"-93692592000", " (resets -0999-01-01 00:00 UTC)"},
                        {"1.5", ""},
                        {"\"60\"", ""},
                        {"18446744073709551615", ""}};
  for (const auto& c : cases) EXPECT_EQ(reset_text(*json::parse(c.value)), c.text) << c.value;

  LooseSession t;
  // An unusable reset time leaves the sentence without its bracket. The two lines after this one,
  // with status "allowed" and with no info, produce nothing, so one notice remains.
  t.line(R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed_warning","resetsAt":1.5}})");
  t.line(R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed"}})");
  t.line(R"({"type":"rate_limit_event"})");
  ASSERT_EQ(t.log.types(), (std::vector<std::string>{"notice"}));
  EXPECT_EQ(t.log.events()[0]["kind"], "limit_warning");
  EXPECT_EQ(t.log.events()[0]["message"], "Claude's usage limit is close.");
}

TEST(StreamReader, AssistantItemsAndToolResults) {
  LooseSession t;
  t.line(R"({"type":"assistant","session_id":"c-1","message":{"content":[
      {"type":"thinking","thinking":"hm"},{"type":"text","text":""},{"type":"text","text":"Looking."},
      {"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}},
      {"type":"tool_use","id":"t2","name":"TodoWrite","input":{"todos":[{"content":"a","status":"pending"}]}},
      {"type":"tool_use","id":"t3","name":"AskUserQuestion","input":{}},
      {"type":"tool_use","name":"Read","input":{"file_path":"x"}}]}})");
  ASSERT_EQ(t.log.types(), (std::vector<std::string>{"message", "message", "tool_start", "plan", "tool_start"}));
  auto ev = t.log.events();
  EXPECT_EQ(ev[0]["thought"], true);
  EXPECT_EQ(ev[1]["thought"], false);
  EXPECT_EQ(ev[2]["id"], "t1");
  EXPECT_TRUE(ev[2]["title"].is_null());
  EXPECT_EQ(json::dump(ev[3]["entries"]), R"([{"content":"a","status":"pending"}])");
  EXPECT_TRUE(ev[4]["id"].is_null());
  // The session id is learned from the line and goes into the envelopes.
  EXPECT_EQ(t.log.envelopes().back().agent_session_id, "c-1");
  EXPECT_EQ(t.log.envelopes().back().driver, "claude-stream");

  // Exactly 4000 bytes is still within the limit and must come through uncut.
  std::string exact(4000, 'a');
  std::string over = std::string(3999, 'b') + "\xC3\xA9";  // 4001 bytes, the last character split at 4000
  t.log.clear();
  // Only two of the six results are shown. The first t1 result closes that call, so the second is
  // dropped; t2 and t3 never had a tool_start, and "nobody" is unknown. The result without an id
  // belongs to Read, which was started without one.
  t.line(R"({"type":"user","message":{"content":[
      {"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":")" +
         exact + R"("}]},
      {"type":"tool_result","tool_use_id":"t1","content":"again"},
      {"type":"tool_result","tool_use_id":"t2","content":"todo"},
      {"type":"tool_result","tool_use_id":"t3","content":"asked"},
      {"type":"tool_result","tool_use_id":"nobody","content":"x"},
      {"type":"tool_result","content":[{"type":"image"}],"is_error":"true"}]}})");
  ev = t.log.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["output"], exact);
  EXPECT_EQ(ev[0]["ok"], true);
  EXPECT_EQ(ev[1]["name"], "Read");
  EXPECT_EQ(ev[1]["id"], "");
  // Content made up only of an image gives no output text.
  EXPECT_TRUE(ev[1]["output"].is_null());
  // is_error counts only as a JSON boolean, so the string "true" does not make the result a
  // failure.
  EXPECT_EQ(ev[1]["ok"], true);

  t.log.clear();
  // A new call is needed because the earlier ones have been answered already, and a result without
  // an open call would show nothing.
  t.line(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t9","name":"Bash","input":{}}]}})");
  t.line(
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t9","is_error":true,"content":")" +
      over + R"("}]}})");
  ev = t.log.events();
  EXPECT_EQ(ev[1]["ok"], false);
  // A cut at 4000 bytes would split the two-byte character, so the text ends before it, at 3999,
  // and the ellipsis follows.
  EXPECT_EQ(ev[1]["output"], std::string(3999, 'b') + "\u2026");
}

TEST(StreamReader, SessionIdsModesAndUnknownLines) {
  LooseSession t;
  // Only the init line reports a mode. The session id follows any system line, so c-2 replaces
  // c-1, but the result line's c-3 is not taken over.
  t.line(R"({"type":"system","subtype":"init","session_id":"c-1","permissionMode":"plan"})");
  t.line(R"({"type":"system","subtype":"hook","session_id":"c-2"})");
  t.line(R"({"type":"result","subtype":"success","session_id":"c-3"})");
  ASSERT_EQ(t.log.types(), (std::vector<std::string>{"mode", "turn_end"}));
  EXPECT_EQ(t.s->permission_mode, "plan");
  EXPECT_EQ(t.s->claude_session_id, "c-2");
}

TEST(StreamReader, TheEndOfATurnSendsTheNextWaitingMessageUnlessStopped) {
  LooseSession t;
  // These fields imitate a running turn with two messages written meanwhile.
  t.s->turn_running = true;
  t.s->waiting_messages.push_back({"second", Json("second")});
  t.s->waiting_messages.push_back({"third", Json("third")});
  t.line(R"({"type":"result","subtype":"success"})");
  ASSERT_FALSE(t.log.wait_for("turn_start").is_null());
  // The flag is true again because the next turn has begun: "second" was taken from the queue and
  // "third" still waits.
  EXPECT_TRUE(t.s->turn_running);
  EXPECT_EQ(t.s->waiting_messages.size(), 1u);
  std::vector<Json> lines;
  // This message is written by a send thread, so turn_start can be in the log before the line is.
  ondrel::testing::eventually([&] { return !(lines = t.lines()).empty(); }, std::chrono::seconds(30),
                              std::chrono::milliseconds(50));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      json::dump(lines[0]),
      R"({"type":"user","message":{"role":"user","content":"second"},"parent_tool_use_id":null,"session_id":""})");

  // A stopped turn leaves the rest waiting and the session idle.
  t.s->stop_requested = true;
  t.line(R"({"type":"result","subtype":"success"})");
  EXPECT_FALSE(t.s->turn_running);
  EXPECT_EQ(t.s->waiting_messages.size(), 1u);
  // The stop request holds for one turn end only. Left set, it would also hold back the queue
  // after the next turn.
  EXPECT_FALSE(t.s->stop_requested);
}

TEST(StreamReader, MessagesWrittenDuringATurnWaitInOrder) {
  LooseSession t;
  ASSERT_TRUE(queue_or_send_user_message(t.s, "one", {}));
  ASSERT_TRUE(queue_or_send_user_message(t.s, "two", {}));
  ASSERT_TRUE(queue_or_send_user_message(t.s, "three", {}));
  EXPECT_EQ(t.log.types(), (std::vector<std::string>{"turn_start", "notice", "notice"}));
  EXPECT_EQ(t.log.events()[1]["kind"], "queued");
  // Only "one" has been written. A direct send has written its line by the time it returns, so no
  // polling is needed.
  EXPECT_EQ(t.lines().size(), 1u);

  // After a stopped turn the next message sends the oldest waiting one and
  // queues itself behind the rest.
  t.s->turn_running = false;
  // The queue holds "two" and "three" at this point. "two" is sent and "four" goes to the back,
  // which leaves "three" and "four" and keeps the order of writing.
  ASSERT_TRUE(queue_or_send_user_message(t.s, "four", {}));
  auto lines = t.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["message"]["content"], "two");
  ASSERT_EQ(t.s->waiting_messages.size(), 2u);
  EXPECT_EQ(t.s->waiting_messages.back().text, "four");

  // The queue must be empty before the next step, or "five" would join it and an older message
  // would be sent in its place.
  drop_queued_messages(*t.s);
  EXPECT_EQ(t.log.events().back()["message"], "2 waiting message(s) were not sent: Claude has ended.");

  // A failed write ends the turn with Claude's own sentence.
  t.s->turn_running = false;
  t.s->ended = true;
  auto sent = queue_or_send_user_message(t.s, "five", {});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Claude has ended.");
  // The flag has to be reset after the failure, or later messages would queue behind a turn that
  // never started.
  EXPECT_FALSE(t.s->turn_running);
}

TEST(StreamReader, AttachedFilesBecomeContentBlocks) {
  testing::Sandbox box;
  auto png = box.write("shot.png", std::string("\x89PNG\r\n", 6));
  auto pdf = box.write("paper 1.pdf", "%PDF");
  auto content = message_content("look", {png.string(), pdf.string()});
  ASSERT_TRUE(content);
  ASSERT_EQ(content->size(), 3u);
  EXPECT_EQ((*content)[0]["text"], "look");
  EXPECT_EQ((*content)[1]["source"]["media_type"], "image/png");
  // The six bytes of the file encode to eight base64 characters, with no padding.
  EXPECT_EQ((*content)[1]["source"]["data"], "iVBORw0K");
  // Files that are not images are not embedded. Their paths are listed in one text block, with the
  // space left as it is.
  EXPECT_EQ((*content)[2]["text"], "Attached files:\n" + pdf.string());
  // Without files the content is a plain string, not a list of blocks.
  EXPECT_TRUE(message_content("plain", {})->is_string());
  // A missing file of any kind refuses the message with the describer's words.
  for (const char* gone : {"gone.png", "gone.pdf"}) {
    auto refused = message_content("x", {box.path(gone).string()});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string(gone) + ": the file is not there (moved or deleted?).");
  }
}

}  // namespace
}  // namespace ondrel::claude_stream

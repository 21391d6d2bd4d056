/*
 * Feeds hand-written JSON lines to a loose session and checks both directions: the events that
 * reach the log and the lines written back to Claude. A control request either becomes an event
 * with an entry in pending_prompts or is answered at once. Those immediate answers come from a
 * send thread, so the tests poll for them, while events can be read as soon as the line has been
 * fed. The remaining tests call helpers for errors, stderr, modes and the child's environment
 * directly.
 */
#include <gtest/gtest.h>

#include <thread>

#include "features/claude_stream/stream_session.hpp"
#include "stream_test_support.hpp"
#include "support/eventually.hpp"

namespace ondrel::claude_stream {
namespace {

using testing::LooseSession;

// Waits for the lines a send thread writes.
std::vector<Json> lines_after(LooseSession& t, std::size_t n) {
  // Each poll replaces the whole list. After 30 seconds whatever has arrived is returned, possibly
  // fewer than n lines, so callers must check the size before indexing.
  std::vector<Json> lines;
  ondrel::testing::eventually([&] { return (lines = t.lines()).size() >= n; }, std::chrono::seconds(30),
                              std::chrono::milliseconds(50));
  return lines;
}

TEST(StreamControl, PermissionPromptsShowTheirDetailAndOptions) {
  LooseSession t;
  t.line(R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash",
            "input":{"command":"rm -rf build","description":"clean"}}})");
  auto ev = t.log.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(
      json::dump(ev[0]),
      R"({"type":"needs_permission","request_id":"r1","tool":"Bash","detail":"rm -rf build",)"
      R"("input":{"command":"rm -rf build","description":"clean"},"options":[)"
      R"({"id":"allow","label":"Allow","kind":"allow_once"},{"id":"deny","label":"Deny","kind":"reject_once"}]})");
  EXPECT_TRUE(t.log.envelopes()[0].raw.has_value());
  // The request stays recorded under its id, so that a later answer or cancellation can find it.
  EXPECT_EQ(t.s->pending_prompts.count("r1"), 1u);

  // The detail of an unknown tool is its input as JSON, cut at 400 bytes. The opening {"v":" takes
  // 6 of them, which leaves 394 of the 1000 x's before the ellipsis.
  std::string long_value(1000, 'x');
  t.line(R"({"type":"control_request","request_id":"r2","request":{"subtype":"can_use_tool","tool_name":"Other",
            "display_name":"Shown","permission_suggestions":[{"type":"addRules"}],"input":{"v":")" +
         long_value + R"("}}})");
  ev = t.log.events();
  EXPECT_EQ(ev[1]["tool"], "Shown");
  EXPECT_EQ(ev[1]["detail"], (R"({"v":")" + long_value).substr(0, 400) + "\u2026");
  // With permission suggestions the "always" option comes second, where "deny" stood in the first
  // request.
  EXPECT_EQ(ev[1]["options"][1]["id"], "always");

  t.line(R"({"type":"control_request","request_id":"r3","request":{"subtype":"can_use_tool","tool_name":"X",
            "input":{},"description":"what it does"}})");
  // An empty input has nothing to show, so the description is used. In r1 the command won over the
  // description.
  EXPECT_EQ(t.log.events()[2]["detail"], "what it does");

  // A request id that is missing or empty is ignored.
  t.line(R"({"type":"control_request","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{}}})");
  EXPECT_EQ(t.log.events().size(), 3u);

  t.line(R"({"type":"control_cancel_request","request_id":"r3"})");
  EXPECT_EQ(t.s->pending_prompts.count("r3"), 0u);
}

TEST(StreamControl, QuestionsAndRefusedRequests) {
  LooseSession t;
  t.line(R"({"type":"control_request","request_id":"q1","request":{"subtype":"can_use_tool",
            "tool_name":"AskUserQuestion","input":{"questions":[{"question":"Colour?",
            "options":[{"label":"Red"},{"description":"no label"}]}]}}})");
  auto ev = t.log.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["type"], "question");
  EXPECT_EQ(ev[0]["text"], "Colour?");
  // An option without a label keeps its place as an empty string, so positions still match the
  // request.
  EXPECT_EQ(json::dump(ev[0]["options"]), R"(["Red",""])");
  EXPECT_TRUE(t.s->pending_prompts.at("q1").is_question);

  // A question without its questions, and other subtypes, are refused.
  t.line(R"({"type":"control_request","request_id":"q2","request":{"subtype":"can_use_tool",
            "tool_name":"AskUserQuestion","input":{}}})");
  t.line(R"({"type":"control_request","request_id":"h1","request":{"subtype":"hook_callback"}})");
  // Both refusals are checked alike because they do not depend on the order in which they are
  // written.
  auto lines = lines_after(t, 2);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(l["response"]["subtype"], "error");
    EXPECT_EQ(l["response"]["error"], "Not supported by Ondrel");
  }
  EXPECT_EQ(t.log.events().size(), 1u);
}

TEST(StreamControl, TheApplicationsOwnToolsByMode) {
  struct Case {
    const char* mode;
    const char* tool;
    bool at_once;
  };
  // In default mode only the reading tool passes unasked. A name with nothing after the prefix, or
  // with a further "__" in the rest, is asked about, even in auto mode for the latter.
  const Case cases[] = {
      {"default", "mcp__ondrel__ctx_read", true},
      {"default", "mcp__ondrel__ctx_patch", false},
      {"acceptEdits", "mcp__ondrel__ctx_patch", true},
      {"auto", "mcp__ondrel__ctx_patch", true},
      {"default", "mcp__ondrel__", false},
      {"auto", "mcp__ondrel__a__b", false},
      // Accepting edits does not accept shell commands.
      {"acceptEdits", "mcp__ondrel__ctx_shell", false},
      {"acceptEdits", "mcp__ondrel__ctx_execute", false},
      {"auto", "mcp__ondrel__ctx_shell", true},
  };
  for (const auto& c : cases) {
    LooseSession t;
    set_stream_mode_record(*t.s, c.mode);
    t.line(
        std::string(R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool","tool_name":")") +
        c.tool + R"(","input":{"a":1}}})");
    if (c.at_once) {
      auto lines = lines_after(t, 1);
      ASSERT_EQ(lines.size(), 1u) << c.mode << " " << c.tool;
      // The allowing answer hands the request's input back unchanged.
      EXPECT_EQ(json::dump(lines[0]["response"]["response"]), R"({"behavior":"allow","updatedInput":{"a":1}})");
      EXPECT_TRUE(t.log.events().empty());
    } else {
      EXPECT_EQ(t.log.types(), std::vector<std::string>{"needs_permission"}) << c.mode << " " << c.tool;
    }
  }
}

// The error code is matched without regard to case, and a failure that fits no class stays a plain
// error.
TEST(StreamControl, ClassifiesErrors) {
  EXPECT_EQ(classify_stream_error("authentication_failed", "x", "anthropic")["reason"], "signed_out");
  EXPECT_EQ(classify_stream_error("billing_error", "x", "anthropic")["reason"], "billing");
  EXPECT_EQ(classify_stream_error("RATE_LIMIT", "x", "anthropic")["type"], "limit");
  EXPECT_EQ(classify_stream_error("", "something broke", "anthropic")["type"], "error");
}

TEST(StreamControl, TheTailKeepsTheLast40Lines) {
  LooseSession t;
  for (int i = 1; i <= 41; ++i) push_stderr_line(*t.s, "line " + std::to_string(i));
  EXPECT_EQ(t.s->stderr_tail.size(), 40u);
  EXPECT_EQ(t.s->stderr_tail.front(), "line 2");
}

TEST(StreamControl, ControlRequestsNumberUpAndTakeTheirReplies) {
  LooseSession t;
  // send_control_request blocks until its reply arrives, so the reply must come from another
  // thread. That thread first waits for the request line, since a reply sent earlier would have
  // nobody waiting for it.
  std::thread claude([&] {
    auto lines = lines_after(t, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["request_id"], "qv1");
    t.line(R"({"type":"control_response","response":{"subtype":"error","request_id":"qv1","error":"no"}})");
  });
  auto reply = send_control_request(*t.s, Json::object());
  // The join comes before the assertions: a failed ASSERT would return and destroy a thread that
  // is still joinable, which terminates the program.
  claude.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "no");
  // The counter starts at 1, which gave the id qv1, and then stands at 2 for the next request.
  EXPECT_EQ(t.s->request_counter.load(), 2u);
  // A reply nobody waits for is dropped.
  t.line(R"({"type":"control_response","response":{"subtype":"success","request_id":"qv7"}})");
}

TEST(StreamControl, ModesOutsideTheFourAreRefusedFirst) {
  // No session "nobody" exists, so an error about the mode proves that the mode is checked before
  // the session is looked up. "plan" passes that check and fails on the session.
  auto r = set_stream_mode("nobody", "bypassPermissions");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Claude has no mode bypassPermissions here.");
  EXPECT_EQ(set_stream_mode("nobody", "plan").error(), "This Claude session is not running.");
}

TEST(StreamControl, ReadsThePermissionModeFromTheCommandLine) {
  using V = std::vector<std::string>;
  EXPECT_EQ(permission_mode_from_argv(V{"claude", "--permission-mode=plan"}), "plan");
  EXPECT_EQ(permission_mode_from_argv(V{"claude", "--permission-mode", "acceptEdits"}), "acceptEdits");
  // A flag without its value gives an empty mode, and a longer flag that merely starts with the
  // same letters is not taken for it.
  EXPECT_EQ(permission_mode_from_argv(V{"claude", "--permission-mode"}), "");
  EXPECT_EQ(permission_mode_from_argv(V{"claude", "--permission-modes", "x"}), "");
}

TEST(StreamControl, TheChildsEnvironmentIsCleaned) {
  std::vector<std::string> inherited{"CLAUDE_CODE_ENTRYPOINT=cli", "CLAUDE_CONFIG_DIR=/c",  "CLAUDECODE=1",
                                     "ONDREL_SESSION_ID=x",        "ONDREL_WS_SESSION=old", "HOME=/h"};
  // The CLAUDE_CODE_ and CLAUDECODE entries and the old session id are dropped, but
  // CLAUDE_CONFIG_DIR stays. ONDREL_WS_SESSION is replaced where it stood. The launch's own
  // variables are added after the cleaning, which is why CLAUDE_CODE_MAX_RETRIES survives.
  auto env = child_environment(inherited, "s9", std::nullopt, {{"CLAUDE_CODE_MAX_RETRIES", "1"}});
  EXPECT_EQ(env, (std::vector<std::string>{"CLAUDE_CONFIG_DIR=/c", "ONDREL_WS_SESSION=s9", "HOME=/h",
                                           "CLAUDE_CODE_MAX_RETRIES=1"}));
}

}  // namespace
}  // namespace ondrel::claude_stream

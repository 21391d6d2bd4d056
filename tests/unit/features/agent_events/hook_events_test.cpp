/*
 * Turns hook posts, written as JSON text, into agent events and compares the results with the
 * expected JSON. Most tests go through event_of, which looks at the event alone; the first one
 * checks the envelope around it. The tables compare dumped text, so the order of the keys counts
 * as well as their values. The last test covers the two decisions made beside the mapping: which
 * posts go to the shell review, and which events of a stream session are let through.
 */
#include "features/agent_events/hook_events.hpp"

#include <gtest/gtest.h>

using namespace ondrel;
using namespace ondrel::agent_events;

namespace {

Json post(std::string_view text) { return Json::parse(text); }

// The event of the envelope for `text`, or null when none is made.
Json event_of(std::string_view text) {
  auto env = hook_to_agent_event(post(text));
  // A post that makes no event becomes a JSON null, which dumps as "null", so the tables can state
  // that case as text like the others.
  return env ? (*env)["event"] : Json(nullptr);
}

}  // namespace

TEST(HookEvents, EnvelopeCarriesSessionsAndTheWholePost) {
  auto p = post(R"({"hook_event_name":"SessionStart","session_id":"abc","ws_session":"w1","x":[1]})");
  auto env = hook_to_agent_event(p);
  ASSERT_TRUE(env);
  // The post's field x has no meaning for the event and still appears under raw, which holds the
  // post unchanged.
  EXPECT_EQ(json::dump(*env), R"({"ws_session":"w1","agent_session_id":"abc","agent":"claude","driver":"claude-pty",)"
                              R"("event":{"type":"session_start","agent_session_id":"abc"},"raw":)" +
                                  json::dump(p) + "}");
  // No ws_session, an empty or mistyped session id: empty and null.
  env = hook_to_agent_event(post(R"({"hook_event_name":"SessionStart","session_id":"","ws_session":5})"));
  ASSERT_TRUE(env);
  EXPECT_EQ((*env)["ws_session"], "");
  EXPECT_TRUE((*env)["agent_session_id"].is_null());
  EXPECT_TRUE((*env)["event"]["agent_session_id"].is_null());
}

TEST(HookEvents, EachHookEventMapsToItsEvent) {
  // The question rows show that text and options come from the first question only, while
  // questions carries the whole list. An option without a label becomes an empty string, so its
  // position is kept. An empty list is still a question, but input with no list at all falls back
  // to an ordinary tool_start.
  struct Case {
    // Empty ids, errors and reasons become null, while a missing prompt becomes an empty string.
    // The detail of a permission request is the first useful input field: the empty command in the
    // Edit row is passed over for file_path, and Grep shows its pattern.
    const char* post;
    const char* event;  // compact JSON, or "null" for no event
  } cases[] = {
      {R"({"hook_event_name":"UserPromptSubmit","prompt":"hi"})", R"({"type":"turn_start","prompt":"hi"})"},
      {R"({"hook_event_name":"UserPromptSubmit"})", R"({"type":"turn_start","prompt":""})"},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Read","tool_use_id":"t1","tool_input":{"p":1}})",
       R"({"type":"tool_start","id":"t1","name":"Read","title":null,"input":{"p":1}})"},
      {R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion","tool_use_id":"q",)"
       R"("tool_input":{"questions":[{"question":"A?","options":[{"label":"x"},{"no":1}]},{"question":"B?"}]}})",
       R"({"type":"question","request_id":"q","text":"A?","options":["x",""],)"
       R"("questions":[{"question":"A?","options":[{"label":"x"},{"no":1}]},{"question":"B?"}]})"},
      {R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion","tool_input":{"questions":[]}})",
       R"({"type":"question","request_id":null,"text":"","options":[],"questions":[]})"},
      {R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion","tool_input":{}})",
       R"({"type":"tool_start","id":null,"name":"AskUserQuestion","title":null,"input":{}})"},
      {R"({"hook_event_name":"PostToolUse","tool_name":"Read","tool_use_id":""})",
       R"({"type":"tool_end","id":null,"name":"Read","ok":true,"output":null})"},
      {R"({"hook_event_name":"PostToolUseFailure","tool_name":"Bash","error":""})",
       R"({"type":"tool_end","id":null,"name":"Bash","ok":false,"output":null})"},
      {R"({"hook_event_name":"PostToolUseFailure","tool_name":"Bash","error":"boom"})",
       R"({"type":"tool_end","id":null,"name":"Bash","ok":false,"output":"boom"})"},
      {R"({"hook_event_name":"PermissionDenied","tool_name":"Bash","tool_use_id":"t"})",
       R"({"type":"tool_end","id":"t","name":"Bash","ok":false,"output":"denied"})"},
      {R"({"hook_event_name":"PermissionRequest","tool_name":"Edit","tool_input":{"command":"","file_path":"/a"}})",
       R"({"type":"needs_permission","request_id":null,"tool":"Edit","detail":"/a",)"
       R"("input":{"command":"","file_path":"/a"},"options":[]})"},
      {R"({"hook_event_name":"PermissionRequest","tool_name":"Grep","tool_input":{"pattern":"x"}})",
       R"({"type":"needs_permission","request_id":null,"tool":"Grep","detail":"x","input":{"pattern":"x"},"options":[]})"},
      {R"({"hook_event_name":"Notification","notification_type":"idle_prompt","message":"m"})",
       R"({"type":"notice","kind":"idle_prompt","message":"m"})"},
      {R"({"hook_event_name":"SubagentStart"})", R"({"type":"notice","kind":"subagent_start","message":""})"},
      {R"({"hook_event_name":"SubagentStop"})", R"({"type":"notice","kind":"subagent_stop","message":""})"},
      {R"({"hook_event_name":"Stop"})", R"({"type":"turn_end","summary":null,"stop_reason":null})"},
      {R"({"hook_event_name":"Stop","last_assistant_message":"done"})",
       R"({"type":"turn_end","summary":"done","stop_reason":null})"},
      {R"({"hook_event_name":"SessionEnd","reason":"logout"})", R"({"type":"exit","reason":"logout"})"},
      {R"({"hook_event_name":"SessionEnd","reason":""})", R"({"type":"exit","reason":null})"},
      {R"({"hook_event_name":"sessionstart"})", "null"},
      {R"({"tool_name":"Read"})", "null"},
      {R"([1,2])", "null"},
  };
  // The last rows make no event: hook names are matched with their exact case, and a post without
  // a name, or one that is an array, is ignored and raises no error.
  for (const auto& c : cases) EXPECT_EQ(json::dump(event_of(c.post)), c.event) << c.post;
}

TEST(HookEvents, StopFailureIsSortedIntoAccessLimitOrError) {
  // The error code may arrive as error, error_type or reason. The text can overrule it: rate_limit
  // with a low credit balance becomes a billing event, and an unknown or empty code is sorted by
  // its text alone. invalid_request and server_error stay plain errors even when the text speaks
  // of a usage limit.
  struct Case {
    const char* fields;
    // In the limit row with both texts, error_details ("d") is preferred to the last assistant
    // message ("slow down"). With neither text the code itself is the message, as in the
    // billing_error row. The two plain error rows show the code although a last message is there.
    const char* event;
  } cases[] = {
      {R"("error":"authentication_failed","last_assistant_message":"bye")",
       R"({"type":"access","provider":"anthropic","reason":"signed_out","message":"bye"})"},
      {R"("error_type":"billing_error")",
       R"({"type":"access","provider":"anthropic","reason":"billing","message":"billing_error"})"},
      {R"("error":"rate_limit","last_assistant_message":"Your credit balance is too low")",
       R"({"type":"access","provider":"anthropic","reason":"billing","message":"Your credit balance is too low"})"},
      {R"("error":"rate_limit","last_assistant_message":"slow down","error_details":"d")",
       R"({"type":"limit","provider":"anthropic","message":"d"})"},
      {R"("error":"unknown","error_details":"too many requests")",
       R"({"type":"limit","provider":"anthropic","message":"too many requests"})"},
      {R"("reason":"unknown","last_assistant_message":"Usage limit reached")",
       R"({"type":"limit","provider":"anthropic","message":"Usage limit reached"})"},
      {R"("error":"","error_details":"Please run /login")",
       R"({"type":"access","provider":"anthropic","reason":"signed_out","message":"Please run /login"})"},
      {R"("error":"invalid_request","last_assistant_message":"usage limit reached")",
       R"({"type":"error","message":"invalid_request"})"},
      {R"("error":"server_error","last_assistant_message":"usage limit reached")",
       R"({"type":"error","message":"server_error"})"},
      {"", R"({"type":"error","message":""})"},
  };
  for (const auto& c : cases) {
    // The comma is added only when there are fields, so the empty row is still valid JSON: a
    // StopFailure with nothing but its name.
    std::string p = std::string(R"({"hook_event_name":"StopFailure")") + (*c.fields ? "," : "") + c.fields + "}";
    EXPECT_EQ(json::dump(event_of(p)), c.event) << p;
  }
}

TEST(HookEvents, ShellPostsGoToTheReviewAndStreamSessionsKeepOnlySubagentNotices) {
  // A post goes to the review only when the event, the tool, the session and the folder all fit.
  // The false rows each break one of these: no ws_session, an empty cwd, a permission request, and
  // bash in lower case. A post that is an array is answered with false.
  struct Case {
    const char* post;
    bool review;
  } cases[] = {
      {R"({"hook_event_name":"PreToolUse","tool_name":"Bash","ws_session":"w","cwd":"/p"})", true},
      {R"({"hook_event_name":"PostToolUseFailure","tool_name":"mcp__ondrel__ctx_shell","ws_session":"w","cwd":"/p"})",
       true},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Bash","cwd":"/p"})", false},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Bash","ws_session":"w","cwd":""})", false},
      {R"({"hook_event_name":"PermissionRequest","tool_name":"Bash","ws_session":"w","cwd":"/p"})", false},
      {R"({"hook_event_name":"PreToolUse","tool_name":"bash","ws_session":"w","cwd":"/p"})", false},
      {R"(["PreToolUse"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_review_shell_post(post(c.post)), c.review) << c.post;

  // The results are dereferenced at once because each of these three posts is known to make an
  // event.
  auto start = *hook_to_agent_event(post(R"({"hook_event_name":"SubagentStart"})"));
  auto tool = *hook_to_agent_event(post(R"({"hook_event_name":"PreToolUse","tool_name":"Read"})"));
  auto other_notice = *hook_to_agent_event(post(R"({"hook_event_name":"Notification","notification_type":"x"})"));
  EXPECT_TRUE(passes_stream_filter(start, true));
  EXPECT_FALSE(passes_stream_filter(tool, true));
  // This one is a notice as well, so the filter must look at its kind and not only at its type.
  EXPECT_FALSE(passes_stream_filter(other_notice, true));
  // With false as second argument, for a session outside stream mode, the tool event that was held
  // back above passes.
  EXPECT_TRUE(passes_stream_filter(tool, false));
}

// How one "session/update" of an ACP agent reads as agent events.
#include "features/acp/updates.hpp"

#include <gtest/gtest.h>

namespace ondrel::acp {
namespace {

std::vector<Json> events(const char* update, ToolCalls& calls, const UpdateContext& context = {}) {
  return session_update_events(Json::parse(update), calls, context);
}
std::vector<Json> events(const char* update) {
  ToolCalls calls;
  return events(update, calls);
}

TEST(AcpUpdates, PiecesAndNoticesTable) {
  struct Case {
    const char* update;
    const char* expected;  // the events as a JSON array
  } cases[] = {
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hi"}})",
       R"([{"type":"message","text":"Hi","thought":false}])"},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"resource","resource":{"text":"hmm"}}})",
       R"([{"type":"message","text":"hmm","thought":true}])"},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AA=="}})", "[]"},
      {R"({"sessionUpdate":"agent_message_chunk"})", "[]"},
      {R"({"sessionUpdate":"user_message_chunk","content":{"type":"resource_link","uri":"file:///a"}})",
       R"([{"type":"turn_start","prompt":"file:///a","replay":true}])"},
      {R"({"sessionUpdate":"plan","entries":[{"content":"a","status":"completed","priority":"high"},{}]})",
       R"([{"type":"plan","entries":[{"content":"a","status":"completed","priority":"high"},)"
       R"({"content":"","status":"pending","priority":null}]}])"},
      {R"({"sessionUpdate":"plan"})", R"([{"type":"plan","entries":[]}])"},
      {R"({"sessionUpdate":"current_mode_update","currentModeId":5,"modeId":"ask"})",
       R"([{"type":"mode","id":"ask"}])"},
      {R"({"sessionUpdate":"current_mode_update"})", "[]"},
      {R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"a"},{"x":1},{"name":"b"}]})",
       R"([{"type":"notice","kind":"commands","message":"/a /b"}])"},
      {R"({"sessionUpdate":"usage_update","used":5})", R"([{"type":"notice","kind":"usage_update","message":""}])"},
      {R"({"sessionUpdate":"usage_update","used":152000,"size":200000,"cost":{"amount":0.5,"currency":"USD"}})",
       R"([{"type":"usage","used":152000,"size":200000}])"},
      {R"({"sessionUpdate":"usage_update","used":-1,"size":200000})",
       R"([{"type":"notice","kind":"usage_update","message":""}])"},
      {R"({"sessionUpdate":""})", "[]"},
      {R"({"other":1})", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Json(events(c.update)), Json::parse(c.expected)) << c.update;
}

TEST(AcpUpdates, ToolCallsRememberTheirKindUntilTheyEnd) {
  ToolCalls calls;
  // A call already over gives its start and its end.
  auto done = events(
      R"({"sessionUpdate":"tool_call","toolCallId":"t1","kind":"read","title":"Read","rawInput":{"p":1},)"
      R"("status":"completed","rawOutput":{"exitCode":0}})",
      calls);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0], Json::parse(R"({"type":"tool_start","id":"t1","name":"read","title":"Read","input":{"p":1}})"));
  EXPECT_EQ(done[1],
            Json::parse(R"({"type":"tool_end","id":"t1","name":"read","ok":true,"output":"{\"exitCode\":0}"})"));
  EXPECT_TRUE(calls.empty());

  // A status alone changes nothing shown; the end reports the kind an
  // earlier update gave.
  events(R"({"sessionUpdate":"tool_call_update","toolCallId":"t2","kind":"execute","status":"in_progress"})", calls);
  EXPECT_TRUE(
      events(R"({"sessionUpdate":"tool_call_update","toolCallId":"t2","status":"in_progress"})", calls).empty());
  auto ended = events(R"({"sessionUpdate":"tool_call_update","toolCallId":"t2","status":"failed","rawOutput":"boom"})",
                      calls);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], Json::parse(R"({"type":"tool_end","id":"t2","name":"execute","ok":false,"output":"boom"})"));
  EXPECT_TRUE(calls.empty());

  // Unknown ids and calls without an id are "other"; no content gives null output.
  EXPECT_EQ(events(R"({"sessionUpdate":"tool_call_update","toolCallId":"zz","status":"completed"})", calls)[0]["name"],
            "other");
  auto no_id = events(R"({"sessionUpdate":"tool_call","kind":"edit"})", calls);
  EXPECT_EQ(no_id[0], Json::parse(R"({"type":"tool_start","id":null,"name":"other","title":null,"input":{}})"));
}

// Agents name a call before they know what it does (Qwen Code's first
// "WriteFile" has an empty input and the path comes with its update; the
// Claude adapter's first title is "Write"): an update that changes the
// title, kind, input or locations repeats the start with the new values.
TEST(AcpUpdates, AnUpdateThatChangesTheCallRepeatsItsStart) {
  ToolCalls calls;
  auto first = events(R"({"sessionUpdate":"tool_call","toolCallId":"c1","status":"pending","title":"WriteFile",)"
                      R"("kind":"edit","rawInput":{},"locations":[]})",
                      calls);
  EXPECT_EQ(Json(first),
            Json::parse(R"([{"type":"tool_start","id":"c1","name":"edit","title":"WriteFile","input":{}}])"));
  auto named = events(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress",)"
      R"("title":"WriteFile: Writing to notes.md","kind":"edit","rawInput":{"file_path":"/p/notes.md"},)"
      R"("locations":[{"path":"/p/notes.md"}]})",
      calls);
  EXPECT_EQ(Json(named),
            Json::parse(R"([{"type":"tool_start","id":"c1","name":"edit","title":"WriteFile: Writing to notes.md",)"
                        R"("input":{"file_path":"/p/notes.md"},"update":true}])"));
  // The same values again, or locations alone that are the same, repeat nothing.
  EXPECT_TRUE(
      events(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","title":"WriteFile: Writing to notes.md",)"
             R"("locations":[{"path":"/p/notes.md"}]})",
             calls)
          .empty());
  // A new kind on the update that ends the call: the start with it, then the end.
  auto last = events(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","kind":"delete","status":"completed"})",
                     calls);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0]["name"], "delete");
  EXPECT_EQ(last[0]["title"], "WriteFile: Writing to notes.md");
  EXPECT_EQ(last[1]["name"], "delete");

  // What a permission request's tool call carries counts as well.
  ToolCallState state;
  EXPECT_TRUE(
      apply_tool_call_fields(state, Json::parse(R"({"title":"Run ls","kind":"execute","rawInput":{"command":"ls"}})")));
  EXPECT_FALSE(apply_tool_call_fields(state, Json::parse(R"({"title":"Run ls","toolCallId":"x"})")));
  EXPECT_EQ(
      tool_start_event("x", state, true),
      Json::parse(
          R"({"type":"tool_start","id":"x","name":"execute","title":"Run ls","input":{"command":"ls"},"update":true})"));
}

// A terminal in a call's content that the client did not create (the Codex
// bridge runs its commands itself and sends their output in "_meta") shows
// that output instead of a terminal the page does not have.
TEST(AcpUpdates, AnAgentsOwnTerminalShowsTheOutputItSent) {
  ToolCalls calls;
  UpdateContext context;
  context.client_terminal = [](const std::string& id) { return id == "term-1"; };
  events(R"({"sessionUpdate":"tool_call","toolCallId":"x1","kind":"execute","title":"ls","status":"in_progress",)"
         R"("content":[{"type":"terminal","terminalId":"x1"}],"_meta":{"terminal_info":{"terminal_id":"x1"}}})",
         calls, context);
  events(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"x1","_meta":{"terminal_output":{"terminal_id":"x1","data":"a.txt\n"}}})",
      calls, context);
  events(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"x1","_meta":{"terminal_output":{"terminal_id":"x1","data":"b.txt\n"}}})",
      calls, context);
  auto end = events(R"({"sessionUpdate":"tool_call_update","toolCallId":"x1","status":"completed",)"
                    R"("content":[{"type":"terminal","terminalId":"x1"}],"_meta":{"terminal_exit":{"exit_code":0}}})",
                    calls, context);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0]["output"], "a.txt\nb.txt\n");

  // Without output it shows nothing of the terminal (then the raw output);
  // a terminal the client made is named for its block in the page.
  auto silent = events(R"({"sessionUpdate":"tool_call","toolCallId":"x2","status":"completed","rawOutput":"done",)"
                       R"("content":[{"type":"terminal","terminalId":"x2"}]})",
                       calls, context);
  EXPECT_EQ(silent.back()["output"], "done");
  auto own = events(R"({"sessionUpdate":"tool_call","toolCallId":"x3","status":"completed",)"
                    R"("content":[{"type":"terminal","terminalId":"term-1"}]})",
                    calls, context);
  EXPECT_EQ(own.back()["output"], "Terminal term-1");

  // The kept output is the newest part, cut at a character.
  events(R"({"sessionUpdate":"tool_call","toolCallId":"x4","kind":"execute"})", calls, context);
  Json flood = Json::parse(R"({"sessionUpdate":"tool_call_update","toolCallId":"x4"})");
  flood["_meta"]["terminal_output"]["data"] = "\u00e9" + std::string(kAgentTerminalKeep - 1, 'z');
  session_update_events(flood, calls, context);
  auto tail = events(R"({"sessionUpdate":"tool_call_update","toolCallId":"x4","status":"completed",)"
                     R"("content":[{"type":"terminal","terminalId":"x4"}]})",
                     calls, context);
  EXPECT_EQ(tail[0]["output"], std::string(kAgentTerminalKeep - 1, 'z'));
}

TEST(AcpUpdates, PiecesOfASavedConversationAreMarkedReplayed) {
  ToolCalls calls;
  UpdateContext loading{.replaying = true};
  EXPECT_EQ(Json(events(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Earlier"}})", calls,
                        loading)),
            Json::parse(R"([{"type":"message","text":"Earlier","thought":false,"replay":true}])"));
  EXPECT_EQ(events(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"t"}})", calls,
                   loading)[0]["replay"],
            true);
  EXPECT_EQ(events(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"Asked"}})", calls,
                   loading)[0],
            Json::parse(R"({"type":"turn_start","prompt":"Asked","replay":true})"));
  // Its tool calls ran long ago: they are marked too, start and end.
  auto call = events(R"({"sessionUpdate":"tool_call","toolCallId":"r1","kind":"edit","title":"Write a.md",)"
                     R"("status":"completed"})",
                     calls, loading);
  ASSERT_EQ(call.size(), 2u);
  EXPECT_EQ(call[0]["replay"], true);
  EXPECT_EQ(call[1]["replay"], true);
  EXPECT_FALSE(
      events(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Now"}})", calls)[0].contains(
          "replay"));
}

TEST(AcpUpdates, ToolOutputJoinsItsContentAndCarriesAnApp) {
  auto diff = events(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"completed","content":[)"
                     R"({"type":"diff","path":"a.rs"},{"type":"terminal","terminalId":"term-1"},{"type":"diff"},)"
                     R"({"type":"content","content":{"type":"text","text":"done"}}]})");
  EXPECT_EQ(diff[0]["output"], "Edited a.rs\nEdited a file\ndone");  // no terminal of ours
  EXPECT_FALSE(diff[0].contains("app"));

  std::string big(524289, 'h');
  Json update = Json::parse(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"failed","rawOutput":{"structuredContent":{"n":1}},)"
      R"("content":[{"type":"content","content":{"type":"text","text":"note"}},)"
      R"({"type":"content","content":{"type":"resource","resource":{"uri":"ui://app","mimeType":" Text/HTML; Profile=MCP-App"}}}]})");
  update["content"][1]["content"]["resource"]["text"] = big;
  ToolCalls calls;
  auto app = session_update_events(update, calls);
  EXPECT_EQ(app[0]["output"], "note");
  EXPECT_EQ(app[0]["app"], Json::parse(R"({"uri":"ui://app","too_large":true})"));
  EXPECT_EQ(app[0]["result"],
            Json::parse(R"({"content":[{"type":"text","text":"note"}],"structuredContent":{"n":1},"isError":true})"));

  auto by_meta = events(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"completed",)"
                        R"("rawOutput":{"_meta":{"ui/resourceUri":"ui://meta"}}})");
  EXPECT_EQ(by_meta[0]["app"], Json::parse(R"({"uri":"ui://meta"})"));
}

TEST(AcpUpdates, AppResourcesAreRecognisedByUriAndProfile) {
  auto block = [](const char* uri, const char* mime) {
    return Json{{"type", "resource"}, {"resource", Json{{"uri", uri}, {"mimeType", mime}}}};
  };
  EXPECT_TRUE(is_app_resource(block("ui://x", "text/html;profile=mcp-app")));
  EXPECT_TRUE(is_app_resource(block("ui://x", "TEXT/HTML;\u00a0profile=mcp-app")));
  EXPECT_FALSE(is_app_resource(block("ui://x", "text/html;profile=mcp-app2")));
  EXPECT_FALSE(is_app_resource(block("ui:/", "text/html;profile=mcp-app")));
  EXPECT_FALSE(is_app_resource(block("http://x", "text/html;profile=mcp-app")));
}

}  // namespace
}  // namespace ondrel::acp

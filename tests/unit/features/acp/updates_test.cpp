// How one "session/update" of an ACP agent reads as agent events.
#include "features/acp/updates.hpp"

#include <gtest/gtest.h>

namespace ondrel::acp {
namespace {

std::vector<Json> events(const char* update, ToolKinds& calls, const UpdateContext& context = {}) {
  return session_update_events(Json::parse(update), calls, context);
}
std::vector<Json> events(const char* update) {
  ToolKinds calls;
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
       R"([{"type":"notice","kind":"usage_update","message":""}])"},
      {R"({"sessionUpdate":"usage_update","used":-1,"size":200000})",
       R"([{"type":"notice","kind":"usage_update","message":""}])"},
      {R"({"sessionUpdate":""})", "[]"},
      {R"({"other":1})", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Json(events(c.update)), Json::parse(c.expected)) << c.update;
}

TEST(AcpUpdates, ToolCallsRememberTheirKindUntilTheyEnd) {
  ToolKinds calls;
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
  // Only a call that names its kind is kept while it runs.
  events(R"({"sessionUpdate":"tool_call","toolCallId":"u1","status":"pending"})", calls);
  EXPECT_TRUE(calls.empty());
}

// An update only ends a call: what else it brings (a kind, a title, an
// input, locations) starts nothing, though a kind it names is the one the
// call's end reports, and a later start of the same id keeps it.
TEST(AcpUpdates, AnUpdateEndsACallButNeverStartsOne) {
  ToolKinds calls;
  events(R"({"sessionUpdate":"tool_call","toolCallId":"c1","status":"pending","title":"WriteFile","kind":"edit"})",
         calls);
  EXPECT_TRUE(events(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress",)"
                     R"("title":"WriteFile: notes.md","kind":"execute","rawInput":{"file_path":"/p/notes.md"},)"
                     R"("locations":[{"path":"/p/notes.md"}]})",
                     calls)
                  .empty());
  auto last = events(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","kind":"delete","title":"Delete","status":"completed"})",
      calls);
  EXPECT_EQ(Json(last), Json::parse(R"([{"type":"tool_end","id":"c1","name":"delete","ok":true,"output":null}])"));

  // A start without a kind reports the one an earlier update named, and
  // only its own title and input.
  events(R"({"sessionUpdate":"tool_call_update","toolCallId":"c2","kind":"read","title":"Old","status":"in_progress"})",
         calls);
  EXPECT_EQ(Json(events(R"({"sessionUpdate":"tool_call","toolCallId":"c2"})", calls)),
            Json::parse(R"([{"type":"tool_start","id":"c2","name":"read","title":null,"input":{}}])"));
}

TEST(AcpUpdates, PiecesOfASavedConversationAreMarkedReplayed) {
  ToolKinds calls;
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
  EXPECT_EQ(diff[0]["output"], "Edited a.rs\nTerminal term-1\nEdited a file\ndone");
  EXPECT_FALSE(diff[0].contains("app"));
  // A terminal id that is no text leaves the name out; "_meta" is not read.
  auto terminal = events(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"completed",)"
      R"("content":[{"type":"terminal","terminalId":7}],"_meta":{"terminal_output":{"data":"ls"}}})");
  EXPECT_EQ(terminal[0]["output"], "Terminal ");

  std::string big(524289, 'h');
  Json update = Json::parse(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"failed","rawOutput":{"structuredContent":{"n":1}},)"
      R"("content":[{"type":"content","content":{"type":"text","text":"note"}},)"
      R"({"type":"content","content":{"type":"resource","resource":{"uri":"ui://app","mimeType":" Text/HTML; Profile=MCP-App"}}}]})");
  update["content"][1]["content"]["resource"]["text"] = big;
  ToolKinds calls;
  auto app = session_update_events(update, calls);
  EXPECT_EQ(app[0]["output"], "note");
  EXPECT_EQ(app[0]["app"], Json::parse(R"({"uri":"ui://app","too_large":true})"));
  EXPECT_EQ(app[0]["result"],
            Json::parse(R"({"content":[{"type":"text","text":"note"}],"structuredContent":{"n":1},"isError":true})"));

  auto by_meta = events(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"completed",)"
                        R"("rawOutput":{"_meta":{"ui/resourceUri":"ui://meta"}}})");
  EXPECT_EQ(by_meta[0]["app"], Json::parse(R"({"uri":"ui://meta"})"));

  // A page of exactly 512 KiB is still sent; one that is no text is not; the
  // app block is found before any "_meta" address.
  update["content"][1]["content"]["resource"]["text"] = std::string(524288, 'h');
  update["_meta"] = Json::parse(R"({"ui":{"resourceUri":"ui://meta"}})");
  EXPECT_EQ(session_update_events(update, calls)[0]["app"]["html"].get<std::string>().size(), 524288u);
  update["content"][1]["content"]["resource"]["text"] = 7;
  EXPECT_EQ(session_update_events(update, calls)[0]["app"], Json::parse(R"({"uri":"ui://app"})"));
}

TEST(AcpUpdates, AppResourcesAreRecognisedByUriAndProfile) {
  auto block = [](const char* uri, const char* mime) {
    return Json{{"type", "resource"}, {"resource", Json{{"uri", uri}, {"mimeType", mime}}}};
  };
  EXPECT_TRUE(is_app_resource(block("ui://x", "text/html;profile=mcp-app")));
  EXPECT_TRUE(is_app_resource(block("ui://x", "TEXT/HTML;\u00a0profile=mcp-app")));
  EXPECT_TRUE(is_app_resource(block("ui://x", "text/html;\u2003profile=mcp-app\u3000")));
  // Control characters that are no white space stay.
  EXPECT_FALSE(is_app_resource(block("ui://x", "text/html;\u001fprofile=mcp-app")));
  EXPECT_FALSE(is_app_resource(block("ui://x", "text/html;profile=mcp-app2")));
  EXPECT_FALSE(is_app_resource(block("ui:/", "text/html;profile=mcp-app")));
  EXPECT_FALSE(is_app_resource(block("http://x", "text/html;profile=mcp-app")));
}

}  // namespace
}  // namespace ondrel::acp

/*
 * Checks queen_permit_decide, which takes a session and the body of a PreToolUse hook, asks the
 * page through a callback and answers either 200 with an allow decision or an empty 204. The Asker
 * plays the page: it returns a fixed answer, keeps the payload it was sent and counts the calls.
 * The count tells a request dropped before the page was asked from one the page did not allow.
 */
#include "features/queen/permit.hpp"

#include <gtest/gtest.h>

using namespace ondrel;

namespace {

// fn() returns a closure over `this`, so the Asker has to outlive the decision it is passed to.
struct Asker {
  std::expected<Json, std::string> answer;
  int asked = 0;
  Json last;
  PermitAsk fn() {
    return [this](Json p) {
      ++asked;
      last = p;
      return answer;
    };
  }
};

std::string post(std::string_view tool) {
  return json::dump(Json{{"tool_name", tool}, {"tool_input", {{"name", "x"}}}, {"session_id", "s"}});
}

}  // namespace

TEST(QueenPermit, AllowNamesTheFolder) {
  Asker a{Json{{"allow", true}, {"folder", "Backend"}}};
  auto out = queen_permit_decide("sess-1", post("mcp__cloud__cloud_start_session"), a.fn());
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body,
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow",)"
            R"("permissionDecisionReason":"Ondrel: “Backend” lets the Orchestrator do this without asking."}})");
  // The page gets the tool without its mcp__cloud__ prefix, and tool_input as "args". ws_session
  // is the session passed as the argument, "sess-1", not the body's session_id "s".
  EXPECT_EQ(a.last.dump(), R"({"tool":"cloud_start_session","args":{"name":"x"},"ws_session":"sess-1"})");

  // An allow without a folder still allows; the reason then quotes an empty name.
  Asker nameless{Json{{"allow", true}}};
  out = queen_permit_decide("sess-1", post("mcp__cloud__cloud_message_session"), nameless.fn());
  EXPECT_EQ(out.status, 200);
  EXPECT_NE(out.body.find("Ondrel: “” lets"), std::string::npos);
}

TEST(QueenPermit, EverythingElseLeavesTheDecisionToClaude) {
  struct Case {
    const char* what;
    std::string session, body;
    std::expected<Json, std::string> answer;
    // False for the first six cases, which end before the page is asked; true for the last four,
    // where the page's answer is a refusal, malformed or missing. Only a boolean true in an object
    // allows: "yes" does not.
    bool asks;
  } cases[] = {
      {"tool outside the four", "s", post("mcp__cloud__cloud_close_session"), Json{{"allow", true}}, false},
      {"no server prefix", "s", post("cloud_start_session"), Json{{"allow", true}}, false},
      {"no session header", "", post("mcp__cloud__cloud_start_session"), Json{{"allow", true}}, false},
      {"not JSON", "s", "{nope", Json{{"allow", true}}, false},
      {"tool_name not text", "s", R"({"tool_name":5})", Json{{"allow", true}}, false},
      {"not valid UTF-8", "s", "{\"tool_name\":\"mcp__cloud__cloud_set_role\xff\"}", Json{{"allow", true}}, false},
      {"refused", "s", post("mcp__cloud__cloud_restart_session"), Json{{"allow", false}}, true},
      {"allow not boolean", "s", post("mcp__cloud__cloud_set_role"), Json{{"allow", "yes"}}, true},
      {"answer not an object", "s", post("mcp__cloud__cloud_set_role"), Json(true), true},
      {"no answer in time", "s", post("mcp__cloud__cloud_set_role"),
       std::unexpected(std::string("The app did not answer in time.")), true},
  };
  for (auto& c : cases) {
    Asker a{c.answer};
    auto out = queen_permit_decide(c.session, c.body, a.fn());
    EXPECT_EQ(out.status, 204) << c.what;
    EXPECT_TRUE(out.body.empty()) << c.what;
    EXPECT_EQ(a.asked, c.asks ? 1 : 0) << c.what;
  }
}

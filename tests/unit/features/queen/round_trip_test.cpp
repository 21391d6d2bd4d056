/*
 * Checks the path of a tool call to the page and back. queen_tool_payload builds what the page is
 * told, queen_tool_round_trip sends it as a "queen-tool" event with an id and waits, and
 * queen_reply with that id ends the wait. The AnsweringApp replies as the page would, or keeps
 * silent when it has no answer function. Whatever the outcome, no request may be left pending.
 */
#include "features/queen/round_trip.hpp"

#include <gtest/gtest.h>

#include "support/queen_page.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
using namespace ondrel::testing;
using namespace std::chrono_literals;

namespace {
const CallerRecord kWorker{"ab", CallerKind::worker, 12, "socket"};
}

TEST(RoundTrip, HandsTheCallToThePageAndTakesItsAnswer) {
  AnsweringApp app;
  app.answer = [](const Json& p) -> std::optional<PageReply> {
    if (p["tool"] == "cloud_status") return PageReply{Json("done"), std::nullopt};
    // A reply with both a value and an error counts as an error; the value is lost.
    if (p["tool"] == "cloud_roles") return PageReply{Json{{"a", 1}}, std::string("broken")};
    return PageReply{Json(nullptr), std::nullopt};
  };
  EXPECT_EQ(queen_tool_round_trip(app, "cloud_status", Json::object(), kWorker, 5s), Json("done"));
  auto broken = queen_tool_round_trip(app, "cloud_roles", Json::object(), kWorker, 5s);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "broken");
  // A null from the page is an answer, not a failure: the comparison holds only if the result has
  // a value.
  EXPECT_EQ(queen_tool_round_trip(app, "cloud_docs", Json::object(), kWorker, 5s), Json(nullptr));
  auto sent = events_named(app, "queen-tool");
  ASSERT_EQ(sent.size(), 3u);
  Json first = sent[0];
  // The id depends on how many calls ran before, so it is taken out for the comparison. Its place
  // at the end and its rise from call to call are checked separately.
  first.erase("id");
  EXPECT_EQ(
      json::dump(first),
      R"j({"tool":"cloud_status","args":{},"agent":true,"verified":{"session":"ab","kind":"worker","pid":12,"pid_source":"socket"},"caller":"ab"})j");
  EXPECT_EQ(sent[0].items().begin().key(), "tool");
  EXPECT_EQ((--sent[0].end()).key(), "id");
  EXPECT_LT(sent[0]["id"].get<uint64_t>(), sent[1]["id"].get<uint64_t>());
  EXPECT_EQ(pending_request_count(), 0u);
}

TEST(RoundTrip, NamesTheCallerByItsClass) {
  struct Case {
    CallerKind kind;
    const char* key;
  } cases[] = {{CallerKind::queen, "ws_session"}, {CallerKind::worker, "caller"}, {CallerKind::lead, "lead"}};
  // Each class puts the session under a key of its own, and only the queen's calls have "agent"
  // false. An external caller gets none of the three keys, and an unknown pid is sent as null.
  for (const auto& c : cases) {
    Json p = queen_tool_payload("cloud_status", Json::object(), CallerRecord{"ab", c.kind, {}, "socket"});
    EXPECT_TRUE(p.contains(c.key)) << c.key;
    EXPECT_EQ(p["agent"], c.kind != CallerKind::queen);
  }
  Json outside = queen_tool_payload("cloud_status", Json::object(),
                                    CallerRecord{"", CallerKind::external, {}, "socket"});
  EXPECT_FALSE(outside.contains("ws_session") || outside.contains("caller") || outside.contains("lead"));
  EXPECT_TRUE(outside["verified"]["pid"].is_null());
}

TEST(RoundTrip, GivesTheReadingToolsTheOutputBudget) {
  struct Case {
    std::optional<std::string> env;
    std::optional<uint64_t> budget;
  } cases[] = {{" 4000 ", 4000}, {"+4000", 4000}, {"20000", 20000}, {"0", {}}, {"-5", {}}, {"40k", {}}, {{}, {}}};
  for (const auto& c : cases) {
    EnvGuard env("MAX_MCP_OUTPUT_TOKENS", c.env);
    // Null arguments become an object when there is a budget to put in: " 4000 " gives
    // {"_max_tokens": 4000}.
    Json p = queen_tool_payload("cloud_overview", nullptr, kWorker);
    if (c.budget) EXPECT_EQ(p["args"], (Json{{"_max_tokens", *c.budget}})) << c.env.value_or("unset");
    else EXPECT_EQ(p["args"], c.env ? Json(nullptr) : Json(nullptr));
    // cloud_docs never gets the budget, whatever the variable holds.
    EXPECT_FALSE(queen_tool_payload("cloud_docs", Json::object(), kWorker)["args"].contains("_max_tokens"));
  }
  EnvGuard env("MAX_MCP_OUTPUT_TOKENS", "4000");
  // An array has no keys to hold the budget, so it passes unchanged.
  EXPECT_EQ(queen_tool_payload("cloud_session", Json::array({1}), kWorker)["args"], Json::array({1}));
}

TEST(RoundTrip, APageThatDoesNotAnswerInTimeEndsTheCallAndLateAnswersAreDropped) {
  AnsweringApp app;
  // No answer function is set, so the 50 ms run out and the call ends with an error.
  auto answer = queen_tool_round_trip(app, "cloud_status", Json::object(), kWorker, 50ms);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The app did not answer in time.");
  EXPECT_EQ(pending_request_count(), 0u);
  // The id is taken from the event sent, so that the reply below is for a real request that has
  // stopped waiting.
  uint64_t id = events_named(app, "queen-tool").at(0)["id"];
  queen_reply(id, Json("late"), std::nullopt);  // nobody waits: dropped
  queen_reply(987654321, Json("never asked"), std::nullopt);
  EXPECT_EQ(pending_request_count(), 0u);

  // A second answer to the same id is dropped as well.
  app.answer = [](const Json& p) -> std::optional<PageReply> {
    // Replies from inside the answer function, before the AnsweringApp delivers the returned
    // "second". The 60 s are only a ceiling; the first reply ends the wait.
    queen_reply(p["id"].get<uint64_t>(), Json("first"), std::nullopt);
    return PageReply{Json("second"), std::nullopt};
  };
  EXPECT_EQ(queen_tool_round_trip(app, "cloud_status", Json::object(), kWorker, 60s), Json("first"));
}

TEST(RoundTrip, SecretRequestsAreNotInThisBuild) {
  AnsweringApp app;
  auto a = queen_tool_round_trip(app, "cloud_request_secret", Json::object(), kWorker, 5s);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "cloud_request_secret is not available in this build of the app.");
  // Turned down before anything is sent, so the page never hears of the call.
  EXPECT_TRUE(events_named(app, "queen-tool").empty());
}

#include "features/attach/hook_post.hpp"

#include <gtest/gtest.h>

#include "features/attach/hook_receiver.hpp"
#include "support/deep_json.hpp"
#include "support/loopback_client.hpp"
#include "support/test_support.hpp"

using namespace ondrel;
using namespace ondrel::testing;

namespace {

const std::string kHook(32, 'c');

// Posts bodies to a live receiver and reads the events they became.
class HookPostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = HookReceiver::start(app, std::string(32, 'd'), kHook, {.port = 0});
    ASSERT_TRUE(r) << r.error();
    receiver = *r;
  }
  void TearDown() override { receiver->stop(); }

  // Posts and expects the empty 204 every hook post gets.
  void post(std::string_view body, std::string_view headers = {}, bool host = false) {
    auto target = "/hook/" + (host ? host_hook_token() : kHook);
    EXPECT_EQ(http_raw(receiver->port(), http_request("POST", target, body, headers)),
              "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  }
  std::vector<Json> events() { return events_named(app, "agent-event"); }

  FakeApp app;
  std::shared_ptr<HookReceiver> receiver;
};

TEST_F(HookPostTest, TheSessionKeyJoinsThePostAsWsSession) {
  post(R"({"hook_event_name":"SessionStart"})", "X-WS-Session: K1\r\n");
  post(R"({"ws_session":"old","hook_event_name":"SessionStart"})", "x-ws-session: K2\r\nX-WS-Session: K3\r\n");
  post(R"({"hook_event_name":"SessionStart","ws_session":"own"})");
  post(R"({"hook_event_name":"SessionStart"})", "X-WS-Session: \r\n", /*host=*/true);
  auto got = events();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(json::dump(got[0]["raw"]), R"({"hook_event_name":"SessionStart","ws_session":"K1"})");
  EXPECT_EQ(got[0]["ws_session"], "K1");
  // An existing member keeps its place; the first header counts.
  EXPECT_EQ(json::dump(got[1]["raw"]), R"({"ws_session":"K2","hook_event_name":"SessionStart"})");
  EXPECT_EQ(got[2]["ws_session"], "own");
  EXPECT_EQ(got[3]["ws_session"], "");
  EXPECT_EQ(got[3]["raw"]["ws_session"], "");
}

TEST_F(HookPostTest, OnlyOneWholeJsonValueWithinTheNestingLimitIsTaken) {
  auto nested = [](size_t levels) {
    return R"({"hook_event_name":"Stop","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  struct Case {
    std::string body;
    bool emitted;
  } cases[] = {
      {"{\"hook_event_name\":\"Stop\"} \r\n\t", true},
      {"{\"hook_event_name\":\"Stop\"}x", false},
      {"{\"hook_event_name\":\"Stop\"}{}", false},
      {"", false},
      {"[1,2]", false},
      {"{\"hook_event_name\":\"Stop\",\"m\":\"\xff\"}", false},
      {nested(128), true},
      {nested(129), false},
      {nested_arrays(kHostileDepth), false},
      {nested_objects(kHostileDepth), false},
  };
  for (const auto& c : cases) {
    size_t before = events().size();
    post(c.body, "X-WS-Session: k\r\n");
    EXPECT_EQ(events().size() - before, c.emitted ? 1u : 0u) << c.body.substr(0, 60);
  }
  EXPECT_FALSE(parse_hook_body(nested_objects(129)));
  EXPECT_TRUE(parse_hook_body(nested_objects(128)));
}

TEST_F(HookPostTest, ShellPostsAndOthersReachThePageInTheOrderPosted) {
  const char* bodies[] = {
      R"({"hook_event_name":"UserPromptSubmit","prompt":"go"})",
      R"({"hook_event_name":"PreToolUse","tool_name":"Bash","cwd":"/p","tool_use_id":"t1","tool_input":{}})",
      R"({"hook_event_name":"PostToolUse","tool_name":"Bash","cwd":"/p","tool_use_id":"t1"})",
      R"({"hook_event_name":"Stop","last_assistant_message":"done"})",
      R"({"hook_event_name":"Unknown"})",
  };
  for (int round = 0; round < 10; ++round)
    for (auto b : bodies) post(b, "X-WS-Session: s1\r\n");
  auto got = events();
  ASSERT_EQ(got.size(), 40u);
  const char* types[] = {"turn_start", "tool_start", "tool_end", "turn_end"};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i]["event"]["type"], types[i % 4]) << i;
    EXPECT_EQ(got[i]["ws_session"], "s1");
  }
  EXPECT_FALSE(stream_session_alive("s1"));
}

}  // namespace

#include "features/queen/endpoint.hpp"

#include <gtest/gtest.h>

#include "features/attach/hook_receiver.hpp"
#include "features/queen/refusal_log.hpp"
#include "support/loopback_client.hpp"
#include "support/queen_page.hpp"

using namespace ondrel;
using namespace ondrel::testing;
using namespace std::chrono_literals;

namespace {

const std::string kHook(32, 'a');
const std::string kAgent(32, 'b');

// The loopback server with the MCP endpoints, and a page that answers.
struct Endpoint {
  explicit Endpoint(McpEndpointOptions o = {}) : options(std::move(o)) {
    reset_refusal_log_for_tests();
    HookReceiver::Options ro{.port = 0};
    ro.mcp = [this](std::unique_ptr<HttpExchange> e, bool agent) { queen_mcp_http(app, std::move(e), agent, options); };
    auto r = HookReceiver::start(app, kAgent, kHook, std::move(ro));
    EXPECT_TRUE(r) << r.error();
    receiver = *r;
    app.answer = [](const Json& p) -> std::optional<PageReply> {
      if (p["tool"] == "cloud_status") return PageReply{Json("done"), std::nullopt};
      if (p["tool"] == "cloud_overview") return PageReply{Json{{"sessions", Json::array()}}, std::nullopt};
      return std::nullopt;
    };
  }
  ~Endpoint() { receiver->stop(); }

  std::string post(std::string_view body, std::string_view headers = {}, bool agent = true,
                   std::string_view method = "POST") {
    std::string target = agent ? "/agent/" + kAgent : "/mcp/" + kHook;
    return http_raw(receiver->port(), http_request(method, target, body, headers));
  }
  static Json body_of(const std::string& answer) {
    auto at = answer.find("\r\n\r\n");
    auto v = json::parse(std::string_view(answer).substr(at == std::string::npos ? answer.size() : at + 4));
    return v ? *v : Json("(no JSON)");
  }

  McpEndpointOptions options;
  AnsweringApp app;
  std::shared_ptr<HookReceiver> receiver;
};

std::string call(std::string_view tool, std::string id = "1") {
  return R"j({"jsonrpc":"2.0","id":)j" + id + R"j(,"method":"tools/call","params":{"name":")j" + std::string(tool) +
         R"j(","arguments":{}}})j";
}

}  // namespace

TEST(McpEndpoint, AnswersJsonRpcOverPostOnly) {
  Endpoint ep;
  auto get = ep.post("", "Accept: text/event-stream\r\n", true, "GET");
  EXPECT_EQ(status_of(get), 405);
  EXPECT_TRUE(get.ends_with("\r\n\r\n"));

  for (std::string body : {std::string(R"j({"jsonrpc":"2.0","method":"notifications/initialized"})j"),
                           std::string("[]"), std::string(R"j([{"method":"a"},{"method":"b"}])j")})
    EXPECT_EQ(status_of(ep.post(body)), 202) << body;

  auto batch = ep.post(
      R"j([{"jsonrpc":"2.0","id":1,"method":"ping"},{"method":"x"},{"jsonrpc":"2.0","id":"b","method":"tools/list"}])j");
  EXPECT_EQ(status_of(batch), 200);
  Json answers = Endpoint::body_of(batch);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(json::dump(answers[0]), R"j({"jsonrpc":"2.0","id":1,"result":{}})j");
  EXPECT_EQ(answers[1]["id"], "b");
  EXPECT_EQ(answers[1]["result"]["tools"].size(), 40u);

  auto bad = ep.post("{\"id\":1,");
  EXPECT_EQ(status_of(bad), 400);
  EXPECT_NE(bad.find("Content-Type: text/plain; charset=UTF-8"), std::string::npos);
  EXPECT_EQ(json::dump(Endpoint::body_of(bad)),
            R"j({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})j");
  EXPECT_EQ(status_of(ep.post(R"j({"jsonrpc":"2.0","id":1,"method":"ping"} x)j")), 400);
  std::string big = R"j({"jsonrpc":"2.0","id":1,"method":"ping","pad":")j" + std::string(5 * 1024 * 1024, 'x') + "\"}";
  EXPECT_EQ(status_of(ep.post(big)), 400);
}

TEST(McpEndpoint, InitializeEchoesTheVersionAndUnknownMethodsAreNamed) {
  Endpoint ep;
  Json a = Endpoint::body_of(
      ep.post(R"j({"jsonrpc":"2.0","id":{"k":[1]},"method":"initialize","params":{"protocolVersion":"2024-11-05"}})j"));
  EXPECT_EQ(a["id"], (Json{{"k", Json::array({1})}}));
  EXPECT_EQ(a["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(json::dump(a["result"]["capabilities"]), R"j({"tools":{}})j");
  EXPECT_EQ(a["result"]["serverInfo"]["name"], "cloud");
  EXPECT_EQ(a["result"]["serverInfo"]["title"], "Ondrel");
  // Whatever text the client asks for comes back as it stands; without one
  // (none, or a number) the answer is 2025-06-18.
  auto agreed = [&](const Json& params) {
    Json init{{"jsonrpc", "2.0"}, {"id", 5}, {"method", "initialize"}};
    if (!params.is_null()) init["params"] = params;
    return Endpoint::body_of(ep.post(json::dump(init)))["result"]["protocolVersion"];
  };
  for (const char* asked : {"2025-03-26", "2025-06-18", "2024-10-07", "2099-12-31", " not-a-version ", ""})
    EXPECT_EQ(agreed(Json{{"protocolVersion", asked}}), asked) << asked;
  EXPECT_EQ(agreed(Json{{"protocolVersion", 3}}), "2025-06-18");
  EXPECT_EQ(agreed(Json(nullptr)), "2025-06-18");

  // "jsonrpc" is never looked at, and a message without a method is one of
  // an unknown method.
  struct Case {
    const char* body;
    const char* answer;
  } cases[] = {
      {R"j({"id":3,"method":"ping"})j", R"j({"jsonrpc":"2.0","id":3,"result":{}})j"},
      {R"j({"jsonrpc":"1.0","id":3,"method":"ping"})j", R"j({"jsonrpc":"2.0","id":3,"result":{}})j"},
      {R"j({"jsonrpc":"2.0","id":3,"method":"resources/list"})j",
       R"j({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found"}})j"},
      {R"j({"jsonrpc":"2.0","id":3})j",
       R"j({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found"}})j"},
      {R"j({"jsonrpc":"2.0","id":3,"method":7})j",
       R"j({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found"}})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(Endpoint::body_of(ep.post(c.body))), c.answer) << c.body;
  EXPECT_EQ(Endpoint::body_of(ep.post(R"j({"jsonrpc":"2.0","id":5,"method":"tools/call"})j"))["error"]["message"],
            "unknown tool ");
  EXPECT_EQ(Endpoint::body_of(ep.post(call("cloud_nothing")))["error"]["message"], "unknown tool cloud_nothing");
}

TEST(McpEndpoint, HandsArgumentsOnAsTheyCame) {
  Endpoint ep;
  // A request naming another protocol version is served like any other.
  EXPECT_EQ(status_of(ep.post(call("cloud_status"), "MCP-Protocol-Version: 1999-01-01\r\n")), 200);
  auto with = [&](std::string_view tool, std::string_view args) {
    return Endpoint::body_of(ep.post(R"j({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")j" +
                                     std::string(tool) + R"j(","arguments":)j" + std::string(args) + "}}"));
  };
  // Arguments that do not fit the tool's schema reach the page, whose tool
  // words what is wrong.
  EXPECT_EQ(with("cloud_status", R"j({"detail":"not-a-boolean"})j")["result"]["content"][0]["text"], "done");
  EXPECT_EQ(with("cloud_status", "[1,2]")["result"]["content"][0]["text"], "done");
  EXPECT_EQ(with("cloud_status", "null")["result"]["content"][0]["text"], "done");
  auto sent = events_named(ep.app, "queen-tool");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1]["args"], (Json{{"detail", "not-a-boolean"}}));
  EXPECT_EQ(sent[2]["args"], Json::array({1, 2}));
  EXPECT_TRUE(sent[3]["args"].is_null());
}

TEST(McpEndpoint, RunsAdmittedCallsThroughThePageAndRefusesTheRest) {
  Endpoint ep;
  EXPECT_EQ(json::dump(Endpoint::body_of(ep.post(call("cloud_status")))),
            R"j({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"done"}]}})j");
  EXPECT_EQ(Endpoint::body_of(ep.post(call("cloud_overview")))["result"]["content"][0]["text"],
            "{\n  \"sessions\": []\n}");
  auto sent = events_named(ep.app, "queen-tool");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["verified"]["kind"], "external");

  // An outside agent may not start sessions: refused and logged.
  ::testing::internal::CaptureStderr();
  Json refused = Endpoint::body_of(ep.post(call("cloud_start_session")));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused["result"]["isError"], true);
  EXPECT_TRUE(
      refused["result"]["content"][0]["text"].get<std::string>().starts_with("cloud_start_session is a Rovur tool"));
  EXPECT_NE(log.find(R"j("kind":"cloud.refused","tool":"cloud_start_session","by":"external · pid unknown")j"),
            std::string::npos)
      << log;
  EXPECT_EQ(events_named(ep.app, "queen-tool").size(), 2u);
}

TEST(McpEndpoint, ACallerRefusedPerMessageStillListsButCannotCall) {
  Endpoint ep;
  const std::string named = "x-ws-session: ab\r\nX-WS-Session: cd\r\n";  // the first counts
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Endpoint::body_of(ep.post(R"j({"jsonrpc":"2.0","id":1,"method":"ping"})j", named))["result"],
            Json::object());
  EXPECT_EQ(Endpoint::body_of(ep.post(R"j({"jsonrpc":"2.0","id":1,"method":"tools/list"})j", named))["result"]["tools"]
                .size(),
            40u);
  Json init = Endpoint::body_of(ep.post(R"j({"jsonrpc":"2.0","id":1,"method":"initialize"})j", named));
  Json called = Endpoint::body_of(ep.post(call("cloud_overview"), named));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(init["error"]["message"],
            "Session ab is not one this app equipped with the cloud's tools. This connection was refused and logged.");
  EXPECT_EQ(called["result"]["isError"], true);
  EXPECT_EQ(called["result"]["content"][0]["text"],
            "This connection names session ab but carries no token: the app gives one only in the answer to that "
            "session's own initialize. This call was refused and logged.");
  EXPECT_NE(log.find(R"("session":"ab")"), std::string::npos);

  // A token the app never gave: the connection itself is refused.
  auto gone = ep.post(call("cloud_overview", "7"), "Mcp-Session-Id: 00ff\r\n");
  EXPECT_EQ(status_of(gone), 404);
  EXPECT_EQ(
      json::dump(Endpoint::body_of(gone)),
      R"j({"jsonrpc":"2.0","id":7,"error":{"code":-32001,"message":"This connection's token is not one the app gave out, or its session has ended. Start the connection again."}})j");
  // The Orchestrator's endpoint takes only the sessions it equipped.
  EXPECT_EQ(
      Endpoint::body_of(ep.post(R"j({"jsonrpc":"2.0","id":1,"method":"initialize"})j", {}, false))["error"]["code"],
      -32001);
}

TEST(McpEndpoint, GivesASessionItsTokenAtItsOwnInitialize) {
  McpEndpointOptions o;
  // The test process itself calls, so no peer process is found: the probe
  // is asked for a session whose process is unknown.
  o.probe.session_process = [](std::string_view) { return std::optional<uint32_t>(1); };
  Endpoint ep(o);
  caller_registry().equip_session("0e", CallerKind::worker);
  Json refused = Endpoint::body_of(
      ep.post(R"j({"jsonrpc":"2.0","id":1,"method":"initialize"})j", "X-WS-Session: 0e\r\n"));
  EXPECT_EQ(refused["error"]["message"],
            "The process of this connection is unknown. This connection was refused and logged.");
  unregister_session_caller("0e");
}

TEST(McpEndpoint, BoundsTheCallsWaitingForThePage) {
  McpEndpointOptions o;
  o.tool_wait = 300ms;
  o.max_waiting_per_caller = 0;
  Endpoint ep(o);
  Json full = Endpoint::body_of(ep.post(call("cloud_status")));
  EXPECT_EQ(full["result"]["isError"], true);
  EXPECT_EQ(full["result"]["content"][0]["text"],
            "Too many of your tool calls are waiting for the app; try again when one has answered.");
  ep.options.max_waiting_per_caller = 4;
  Json late = Endpoint::body_of(ep.post(call("cloud_docs")));
  EXPECT_EQ(late["result"]["content"][0]["text"], "The app did not answer in time.");
  EXPECT_EQ(late["result"]["isError"], true);
}

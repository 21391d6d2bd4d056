/*
 * Checks sending messages to agents and to a team's vault, from input rules through to the
 * sentence or code the user gets. Local posts go to the Ondrel service over HTTP, posts as an
 * orchestrator run the command line tool, and signed posts are handed to a registered signer.
 * StandinWorld plays the service and the tool from a JSON scenario and logs what they received.
 * The failure cases keep apart "nothing was sent" and "may have been sent", since repeating a post
 * in the second case could deliver it twice.
 */
#include "features/bus/posts.hpp"

#include <gtest/gtest.h>

#include "features/hostfs/service.hpp"
#include "support/command_call.hpp"
#include "support/companion_test_support.hpp"
#include "support/host_files_state.hpp"

namespace ondrel::bus {
namespace {

using testing::StandinWorld;

// The service has to list this route before the app will post to it; a scenario without it ends in
// the no_route sentence.
const char kPostRoute[] = R"([{"kind":"agent.post","method":"POST","path":"/v1/local/agent/post"}])";
// Used when the service did answer but its answer does not account for the post.
const char kUnconfirmed[] =
    "Ondrel did not confirm the message. It may have been sent; look in Messages before sending it again.";

TEST(BusPosts, Rules) {
  // The limit is 65536 bytes inclusive; one more is refused, and so is text made of whitespace
  // alone.
  EXPECT_FALSE(message_refused(std::string(65536, 'x')));
  EXPECT_TRUE(message_refused(std::string(65537, 'x')));
  EXPECT_TRUE(message_refused(" \n\t "));
  // A dash is fine inside an id but not at its start, 128 characters is the longest, and letters
  // outside ASCII are refused.
  for (auto [id, ok] : std::vector<std::pair<std::string, bool>>{{"agent-1", true},
                                                                 {"a@b:c.d_e", true},
                                                                 {"-rm", false},
                                                                 {"", false},
                                                                 {"a b", false},
                                                                 {"\xC2\xB5", false},
                                                                 {std::string(128, 'a'), true},
                                                                 {std::string(129, 'a'), false}})
    EXPECT_EQ(is_bus_agent_id(id), ok) << id;
  // An address is # followed by exactly two non-empty parts. The first part may have 64 characters
  // but not 65, and bytes outside ASCII are refused in either part.
  for (auto [a, ok] : std::vector<std::pair<std::string, bool>>{{"#team/vault", true},
                                                                {"team/vault", false},
                                                                {"#team", false},
                                                                {"#team/", false},
                                                                {"#-team/v", false},
                                                                {"#a/b/c", false},
                                                                {"#\xB5/v", false},
                                                                {"#t/v\xE9", false},
                                                                {"#" + std::string(65, 'a') + "/v", false},
                                                                {"#" + std::string(64, 'a') + "/v", true}})
    EXPECT_EQ(is_team_address(a), ok) << a;
  // No recipients means a broadcast, and the empty thread and missing project leave no key behind.
  // The message keeps its outer spaces: trimming serves the emptiness check, not the text sent.
  EXPECT_EQ(agent_post_body({}, " hi ", std::nullopt, "").dump(), R"({"message":" hi ","broadcast":true})");
  EXPECT_EQ(agent_post_body({"a", "b"}, "m", "/p", "t").dump(),
            R"({"message":"m","to":["a","b"],"thread":"t","project_root":"/p"})");
}

TEST(BusPosts, AnswerReading) {
  EXPECT_EQ(read_bus_post_answer(std::nullopt), Json::parse(R"({"ok":false,"error":"Ondrel gave no answer."})"));
  // The line break is removed without a space, so "no" and "way" run together.
  EXPECT_EQ(read_bus_post_answer(Json::parse(R"({"error":{"code":"denied","message":"no\nway"}})")),
            Json::parse(R"({"ok":false,"code":"denied","error":"noway"})"));
  EXPECT_EQ(read_bus_post_answer(Json::parse(R"({"kind":"x"})"))["error"], "Ondrel gave no bus.post answer.");
  // Ids that are not text are dropped, and an unknown cloud state turns the whole cloud part to
  // null.
  EXPECT_EQ(read_bus_post_answer(Json::parse(R"({"kind":"bus.post","ids":["a",3],"cloud":{"state":"gone"}})")).dump(),
            R"({"ok":true,"ids":["a"],"cloud":null,"sender":null})");
  // Here the state is known, so the cloud part stays and only its numeric reason becomes null. An
  // agent.post answer is read by the same rules as a bus.post one.
  EXPECT_EQ(read_bus_post_answer(
                Json::parse(R"({"kind":"agent.post","cloud":{"state":"queued","reason":4},"sender":{"a":1}})"))
                .dump(),
            R"({"ok":true,"ids":[],"cloud":{"state":"queued","reason":null},"sender":{"a":1}})");
  // An unknown subcommand gets its own code, so a caller can tell an older tool from a failed
  // post.
  EXPECT_EQ(read_cli_bus_post_output("", "error: unrecognized subcommand 'post'")["code"], "unsupported");
  // Standard output is blank, so the first line with text on standard error is used, trimmed and
  // without its control character.
  EXPECT_EQ(read_cli_bus_post_output("\n", "\n  first\x01 line \nsecond")["error"], "first line");
}

TEST(BusPosts, LocalServiceOutcomes) {
  HostFileService host_files;
  StandinWorld w;
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "bus"));
  testing::hand_host_files(d, host_files);
  auto post = [&](Json to, std::string message = "hello") {
    return testing::call_command(d, "bus_post", {{"to", to}, {"message", message}, {"projectRoot", "/p"}});
  };
  // The blank message is refused although an empty recipient list is itself valid and means a
  // broadcast.
  EXPECT_EQ(post(Json::array(), "  ").text, "The message is empty or too long.");
  EXPECT_EQ(testing::call_command(d, "bus_post", {{"to", Json::array()}, {"message", "m"}, {"host", "-x"}}).text,
            "invalid host");
  // The host's own project check comes first, whatever the recipients look like.
  EXPECT_EQ(testing::call_command(d, "bus_post", {{"to", {"x/y"}}, {"message", "m"}, {"host", "rig"}}).text,
            "A message to a host's agents needs their project.");

  const std::string not_running =
      "The Ondrel service is not running, so nothing was sent. Start it (ondrel serve), then send again.";
  const std::string no_route =
      "This Ondrel does not take messages from the app (no agent.post), so nothing was sent. Update Ondrel, then send "
      "again.";
  // No answer: whether a service link is held chooses the sentence.
  for (const auto& [scenario, text] : std::vector<std::pair<Json, std::string>>{
           {{{"daemon_no_start", true}}, not_running},
           {{{"routes", Json::array()}}, no_route},
           // A service that refuses its capability document is running, only older.
           {{{"no_capabilities", true}}, no_route},
       }) {
    // Without this reset, a link or route list kept from the previous scenario could choose the
    // sentence.
    testing::reset_client_caches();
    w.scenario(scenario);
    EXPECT_EQ(post({"a1"}).text, text) << scenario.dump();
  }

  struct Case {
    const char* scenario;
    const char* to;
    bool ok;
    std::string text;
  };
  Json routes = Json::parse(kPostRoute);
  w.scenario({{"routes", routes}});
  testing::reset_client_caches();
  // A post counts as sent when the answer has the right kind and one non-empty text id per
  // recipient; two ids for three recipients is unconfirmed, while a broadcast passes with one.
  // Status 404 or 405 means the route is missing and nothing was sent. 500, or 200 without JSON,
  // leaves the outcome open. An error object from the service, as with 409, is shown in its own
  // words.
  std::vector<Case> cases = {
      {R"({"answers":{"agent.post":{"ids":["m1"]}}})", "[]", true, R"(["m1"])"},
      // Recipients are named as the snapshot names them; the service judges them.
      {R"({"answers":{"agent.post":{"ids":["m1","m2"]}}})", R"(["-rf","team/x y"])", true, R"(["m1","m2"])"},
      {R"({"answers":{"agent.post":{"ids":["m1","m2"]}}})", R"(["a","b","c"])", false, kUnconfirmed},
      {R"({"answers":{"agent.post":{"ids":["m1",""]}}})", R"(["a","b"])", false, kUnconfirmed},
      {R"({"answers":{"agent.post":{"ids":["m1",2]}}})", R"(["a","b"])", false, kUnconfirmed},
      {R"({"answers":{"agent.post":{"ids":["m1"],"kind":"bus.post"}}})", R"(["a"])", false, kUnconfirmed},
      {R"({"route_bodies":{"agent.post":{"status":404,"body":"gone"}}})", R"(["a"])", false, no_route},
      {R"({"route_bodies":{"agent.post":{"status":405,"body":"no"}}})", R"(["a"])", false, no_route},
      {R"({"route_bodies":{"agent.post":{"status":500,"body":"down"}}})", R"(["a"])", false,
       "Ondrel did not confirm the message (the Ondrel service answered 500). It may have been sent; look in Messages "
       "before sending it again."},
      {R"({"route_bodies":{"agent.post":{"status":200,"body":"not json"}}})", R"(["a"])", false,
       "Ondrel did not confirm the message (the Ondrel service answered 200). It may have been sent; look in Messages "
       "before sending it again."},
      {R"({"route_bodies":{"agent.post":{"status":409,"body":"{\"contract\":\"local-read/1\",\"error\":{\"code\":\"busy\",\"message\":\"Queue full.\"}}"}}})",
       R"(["a"])", false, "Queue full."},
  };
  for (const auto& c : cases) {
    Json s = Json::parse(c.scenario);
    // Every case also offers the route, so a failure comes from the answer under test and not from
    // a missing route.
    s["routes"] = routes;
    w.scenario(s);
    auto r = post(Json::parse(c.to));
    EXPECT_EQ(r.ok, c.ok) << s.dump();
    EXPECT_EQ(r.text, c.text) << s.dump();
  }
  // The body as the service got it, in its key order.
  auto logged = w.log();
  Json last_body;
  // The loop keeps the last match, which is the post to "a" from the final case. Comparing the
  // dump checks the key order too, and that no thread key was sent.
  for (const auto& e : logged)
    if (e.value("method", "") == "POST" && e.value("path", "") == "/v1/local/agent/post") last_body = e["body"];
  EXPECT_EQ(last_body.dump(), R"({"message":"hello","to":["a"],"project_root":"/p"})");

  // The service stops while the app still holds the link it reached.
  w.stop_daemon();
  // A held link does not turn this into the unconfirmed sentence: with the service gone, the user
  // is told that nothing was sent.
  EXPECT_EQ(post({"a"}).text, not_running);
}

TEST(BusPosts, HangingServiceIsUnconfirmed) {
  HostFileService host_files;
  StandinWorld w;
  w.scenario({{"routes", Json::parse(kPostRoute)}});
  // Connecting before the slow scenario is set leaves the post itself as the thing that times out,
  // not the connection.
  ASSERT_TRUE(connect_service(true));
  w.scenario({{"routes", Json::parse(kPostRoute)}, {"slow_ms", 27000}});
  // The service holds its answer far past the limit.
  auto r = bus_post_local(host_files, std::nullopt, {"a"}, "m", std::nullopt, std::nullopt, std::chrono::seconds(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().sentence.starts_with("Ondrel did not confirm the message (")) << r.error();
}

TEST(BusPosts, TeamPostAsTheOrchestrator) {
  HostFileService host_files;
  StandinWorld w;
  auto call = [&](std::string session, std::string category = "question") {
    return team_post_as_orchestrator(host_files, std::nullopt, "#team/vault", "-x leading dash", category, "",
                                     (w.root / "app").string(), session);
  };
  // Categories are compared with case, so "Question" is refused where "question" passes.
  EXPECT_EQ(call("s-1", "Question")["error"], "A message to your team's Ondrel is a question or a progress note.");
  EXPECT_EQ(call("bad id")["code"], "orchestrator_not_registered");
  EXPECT_EQ(call(std::string(129, 's'))["code"], "orchestrator_not_registered");
  // The bad category and both malformed session ids were refused before the tool was run to list
  // agents.
  EXPECT_TRUE(w.runs({"agent", "list"}).empty());

  // Two agents share the session. The idle one is passed over, and the active one is found
  // although its status is in capitals and its id is under "id" instead of "agent_id".
  w.scenario({{"agents",
               {{{"app_session_id", "s-1"}, {"status", "idle"}, {"agent_id", "idle-one"}},
                {{"app_session_id", "s-1"}, {"status", "ACTIVE"}, {"id", "orch-1"}}}}});
  Json ok = call("s-1");
  ASSERT_EQ(ok["ok"], true) << ok.dump();
  // The tool's answer said nothing about the cloud, so the post succeeds with a note that this is
  // unknown.
  EXPECT_EQ(ok["note"], "This Ondrel does not say whether the message leaves the machine.");
  auto posts = w.runs({"bus", "post"});
  ASSERT_EQ(posts.size(), 1u);
  Json logged;
  for (const auto& e : w.log())
    if (e.contains("bus_post")) logged = e["bus_post"];
  EXPECT_EQ(logged["as"], "orch-1");
  // The braces make a JSON list of one address, the form in which the tool received it.
  EXPECT_EQ(logged["to"], Json{"#team/vault"});
  // The leading dash arrived as part of the message and was not taken for an option.
  EXPECT_EQ(logged["message"], "-x leading dash");
  EXPECT_EQ(logged["category"], "question");
  EXPECT_EQ(logged["session_id"], "s-1");

  // The first agent of the session has an invalid id. The post is refused and does not move on to
  // the second agent, whose id is valid.
  w.scenario(
      {{"agents",
        {{{"app_session_id", "s-1"}, {"agent_id", "has space"}}, {{"app_session_id", "s-1"}, {"agent_id", "ok"}}}}});
  EXPECT_EQ(call("s-1")["code"], "orchestrator_not_registered");
  w.scenario({{"bus_unrecognized", true}});
  EXPECT_EQ(call("s-1")["code"], "unsupported");
  // This time the answer carries a cloud state, so there is nothing unknown to note.
  w.scenario({{"agents", {{{"app_session_id", "s-1"}, {"agent_id", "o"}}}},
              {"bus_post", {{"kind", "bus.post"}, {"ids", {"x"}}, {"cloud", {{"state", "withheld"}}}}}});
  EXPECT_FALSE(call("s-1").contains("note"));
}

TEST(BusPosts, SignedPostsUseTheSigner) {
  Dispatcher d;
  ASSERT_TRUE(register_feature(d, "bus"));
  Json seen;
  // The signer writes to the local variable seen through a reference, so it has to be unset before
  // this test returns.
  set_message_signer([&](const Json& record) {
    seen = record;
    return Json{{"ok", true}, {"ids", {"s1"}}};
  });
  auto send = [&](Json extra) {
    Json body = {{"address", "#team/vault"}, {"message", "hi"}, {"category", "question"}, {"projectRoot", "/p"}};
    // Keys in extra replace the defaults, so each call below spoils or adds one field of an
    // otherwise valid post.
    for (auto& [k, v] : extra.items()) body[k] = v;
    return testing::call_command(d, "bus_cloud_send_signed", body).value();
  };
  // Signing is not offered for a post on another host: it is refused with a code, and seen is
  // still null because the signer was not called.
  Json on_host = send({{"host", "rig"}});
  EXPECT_EQ(on_host["code"], "signature_required");
  EXPECT_TRUE(seen.is_null());
  EXPECT_EQ(send({{"category", "note"}})["error"], "A message to your team's Ondrel is a question or a progress note.");
  EXPECT_EQ(send({{"address", "team/vault"}})["error"], "Not a vault bus address (#workspace/vault).");
  EXPECT_EQ(send({{"projectRoot", ""}})["error"], "A message to your team's Ondrel needs its project.");
  EXPECT_EQ(send({{"host", "bad host"}})["error"], "invalid host");
  // An empty thread is accepted but left out of the record, as the exact dump on the next line
  // shows.
  EXPECT_EQ(send({{"thread", ""}})["ok"], true);
  EXPECT_EQ(seen.dump(), R"({"to":["#team/vault"],"message":"hi","category":"question","project_root":"/p"})");
  send({{"thread", "t1"}});
  // The thread arrives as "thread" and is handed to the signer as "thread_id".
  EXPECT_EQ(seen["thread_id"], "t1");
  set_message_signer({});
  // With no signer set, a valid post fails with its own code and is not sent unsigned.
  EXPECT_EQ(send({})["code"], "chat_key_missing");
}

TEST(BusPosts, TheLocalPostRunnerPassesItsArgumentsAndTheSession) {
  StandinWorld w;
  std::filesystem::create_directories(w.root / "app");
  CliRunner run = bus_post_cli_runner((w.root / "app").string(), "s-9");
  // The empty list checks that the runner adds no arguments of its own; the second checks that #
  // and a leading dash arrive unchanged.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"bus", "post", "--to", "#team/vault", "-x"}}) {
    // The log grows across runs, so its size beforehand is the index of the first entry this run
    // adds.
    size_t before = w.log().size();
    auto r = run(args);
    ASSERT_TRUE(r) << r.error();
    auto log = w.log();
    ASSERT_GT(log.size(), before);
    EXPECT_EQ(log[before]["argv"], Json(args));
    // The session id travels in the environment and not in the arguments, which is why argv can
    // equal args exactly.
    EXPECT_EQ(log[before]["env"]["ONDREL_SESSION_ID"], "s-9");
    EXPECT_EQ(log[before]["env"]["NO_COLOR"], "1");
  }
}

}  // namespace
}  // namespace ondrel::bus

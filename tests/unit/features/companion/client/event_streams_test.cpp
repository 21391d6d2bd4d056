// The daemon's event streams: the rules one by one, then streams read for
// real from the stand-in daemon.
#include "features/companion/client/event_streams.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "features/companion/client/message_view.hpp"
#include "features/companion/client/socket_http.hpp"
#include "support/companion_test_support.hpp"
#include "support/eventually.hpp"
#include "support/hostile_daemon.hpp"
#include "support/test_support.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::events_named;
using testing::FakeApp;
using testing::StandinWorld;

TEST(EventStreams, WatchRootsAreTrimmedDedupedExistingAndAtMostSix) {
  testing::Sandbox sb;
  const fs::path& root = sb.root;
  std::vector<std::string> dirs;
  // Eight existing folders are two more than the limit, so the first six must be kept in the order
  // given.
  for (int i = 0; i < 8; ++i) {
    dirs.push_back((root / ("d" + std::to_string(i))).string());
    fs::create_directories(dirs.back());
  }
  testing::write_text(root / "file", "x");
  auto kept = normalize_watch_roots(dirs);
  EXPECT_EQ(kept, std::vector<std::string>(dirs.begin(), dirs.begin() + 6));
  // Trimming comes before the comparison, so the padded first folder and its plain copy count as
  // one. The no-break space and the ideographic space are trimmed as well. The explicit length 9
  // is needed because the literal would otherwise end at its leading NUL.
  auto two = normalize_watch_roots({"  " + dirs[0] + " ", dirs[0], "", (root / "file").string(),
                                    (root / "missing").string(), "\u00a0" + dirs[1] + "\u3000",
                                    // Cut at the NUL each would be an existing folder.
                                    dirs[2] + std::string("\0/missing", 9), dirs[3] + std::string(1, '\0')});
  EXPECT_EQ(two, (std::vector<std::string>{dirs[0], dirs[1]}));
}

TEST(EventStreams, RequestPathFollowsTheCapabilitiesAndThePrimaryFlag) {
  // The 7 among the types is not a string and must be skipped. The "all" parameter of the messages
  // route decides whether a primary stream may ask for messages.
  Json caps = Json::parse(R"({"kind":"capabilities","routes":[
      {"kind":"agent.messages","method":"GET","path":"/m","params":["project_root","all"]}],
    "events":{"path":"/ev","types":["message","agents_changed",7],"views":[{"name":"messages"}]}})");
  auto primary = stream_request(caps, "/w/a b", true, "&view=messages&limit=200");
  ASSERT_TRUE(primary);
  // The types are joined with an encoded comma, and the space in the folder becomes %20. The view
  // text is appended as given.
  EXPECT_EQ(primary->path,
            "/ev?project_root=%2Fw%2Fa%20b&types=message%2Cagents_changed&all=true&view=messages&limit=200");
  EXPECT_TRUE(primary->message_view);
  auto other = stream_request(caps, "/w", false, "&view=messages&limit=200");
  ASSERT_TRUE(other);
  // Without the primary flag the message type, the "all" parameter and the view go together, which
  // leaves only agents_changed.
  EXPECT_EQ(other->path, "/ev?project_root=%2Fw&types=agents_changed");
  EXPECT_FALSE(other->all_messages);

  Json no_all = caps;
  // When the route does not offer "all", even a primary stream falls back to the request without
  // messages, and its view text is dropped too.
  no_all["routes"][0]["params"] = Json::array({"project_root"});
  EXPECT_EQ(stream_request(no_all, "/w", true, "&v")->path, "/ev?project_root=%2Fw&types=agents_changed");
  Json only_message = caps;
  only_message["events"]["types"] = Json::array({"message"});
  EXPECT_FALSE(stream_request(only_message, "/w", false, ""));  // nothing left to subscribe to
  // An empty folder gives no request, and neither do capabilities without an events entry.
  EXPECT_FALSE(stream_request(caps, "", true, ""));
  caps.erase("events");
  EXPECT_FALSE(stream_request(caps, "/w", true, ""));
}

TEST(EventStreams, BackOffAndChunkSizes) {
  auto d = std::chrono::seconds(2);
  std::vector<long> waits;
  // Each wait is fed into the next call, so the series doubles from 2 seconds; 64 is cut to 60 and
  // stays there.
  for (int i = 0; i < 6; ++i) waits.push_back((d = next_stream_backoff(d, false)).count());
  EXPECT_EQ(waits, (std::vector<long>{4, 8, 16, 32, 60, 60}));
  // A true flag takes the wait back to 2 seconds, however long it had become.
  EXPECT_EQ(next_stream_backoff(60s, true), 2s);

  // The size is hexadecimal, so 1a is 26, and what follows the semicolon is ignored. Spaces, a
  // plus sign and capital letters are accepted too.
  EXPECT_EQ(parse_chunk_size("1a;ext=1\r\n"), 26u);
  EXPECT_EQ(parse_chunk_size(" +1A "), 26u);
  EXPECT_EQ(parse_chunk_size("0\r\n"), 0u);
  EXPECT_FALSE(parse_chunk_size("zz\r\n"));
  EXPECT_FALSE(parse_chunk_size(";x"));
  // Seventeen hexadecimal digits need more than 64 bits, so the size is refused and not cut short.
  EXPECT_FALSE(parse_chunk_size("11111111111111111"));
}

TEST(EventStreams, EventLinesFollowTheServerSentEventRules) {
  // One parser is used for the whole test because it gathers lines until a blank one ends the
  // event; each other line returns nothing.
  EventLineParser p;
  EXPECT_FALSE(p.line("event: snapshot"));
  EXPECT_FALSE(p.line("data: {"));
  // The space after the colon is optional, and several data lines are joined with a line break.
  EXPECT_FALSE(p.line("data:}"));
  auto ev = p.line("");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, "snapshot");
  EXPECT_EQ(ev->data, Json::object());  // "{\n}" is valid JSON

  // A blank line after only an event line dispatches nothing and clears the name.
  EXPECT_FALSE(p.line("event: hello"));
  EXPECT_FALSE(p.line(""));
  EXPECT_FALSE(p.line(": comment"));
  EXPECT_FALSE(p.line("id: 7"));
  EXPECT_FALSE(p.line("data:  \"x\""));
  ev = p.line("");
  ASSERT_TRUE(ev);
  // The name falls back to "message", which also shows that the earlier "hello" was forgotten.
  // Comment and id lines leave no trace in the event.
  EXPECT_EQ(ev->name, "message");
  EXPECT_EQ(ev->data, Json("x"));  // one leading space dropped; the JSON reader skips the other

  EXPECT_FALSE(p.line("data:not json"));
  ev = p.line("");
  ASSERT_TRUE(ev);
  // Data that is not JSON still makes an event, with null in place of the data, so a caller has to
  // expect null.
  EXPECT_TRUE(ev->data.is_null());
}

TEST(EventStreams, LiveListUnitesTypesAndTellsTheEnd) {
  // The live list outlives a single test, so it must be empty before streams are added.
  reset_event_streams_for_tests();
  FakeApp app;
  // The number identifies the stream and is used again below to take it off. This one has no
  // version, so the payload takes the one of the second stream.
  set_stream_live(app, 1, "/a", LiveInfo{{"a", "b"}, std::nullopt});
  set_stream_live(app, 2, "/b", LiveInfo{{"b", "c"}, "3.12.17"});
  auto live = live_payload();
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, Json::parse(R"({"live":true,"types":["a","b","c"],"version":"3.12.17","projects":["/a","/b"]})"));
  set_stream_live(app, 1, "/a", std::nullopt);
  set_stream_live(app, 2, "/b", std::nullopt);
  EXPECT_FALSE(live_payload());
  auto sent = events_named(app, "ondrel-channel");
  // Each of the four changes sends its own event. After the third, stream 2 is still live, so only
  // the last tells the page that nothing is.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent.back(), Json::parse(R"({"live":false,"types":[]})"));
}

TEST(EventStreams, SupervisorReplacesReorderedKeysAndKeepsFailedStarts) {
  std::map<StreamKey, std::shared_ptr<std::atomic<bool>>> streams;
  std::vector<StreamKey> started;
  bool refuse = true;
  // The starter returns nothing, so the pass cannot tell that /c failed and enters its key all the
  // same.
  StreamStarter start = [&](const std::string& root, bool primary, std::shared_ptr<std::atomic<bool>>) {
    if (refuse && root == "/c") return;  // the thread could not start
    started.emplace_back(root, primary);
  };
  supervisor_pass(streams, {"/a", "/b", "/c"}, start);
  EXPECT_EQ(streams.size(), 3u);
  auto flag_a = streams.at({"/a", true}), flag_b = streams.at({"/b", false});
  refuse = false;
  // The first folder of the list is the primary one and the flag is part of the key. Swapping /a
  // and /b therefore changes both keys, while /c keeps its own.
  supervisor_pass(streams, {"/b", "/a", "/c"}, start);
  // A cleared flag is how a running stream is told to stop; the pass clears it when it drops the
  // key.
  EXPECT_FALSE(flag_a->load());
  EXPECT_FALSE(flag_b->load());
  EXPECT_EQ(streams.size(), 3u);
  // Only the two new keys started: /c is not tried again while its key stays.
  EXPECT_EQ(started, (std::vector<StreamKey>{{"/a", true}, {"/b", false}, {"/b", true}, {"/a", false}}));
  // The shared pointer is held here so that the flag can still be read after its entry has left
  // the map.
  auto kept = streams.at({"/c", false});
  supervisor_pass(streams, {}, start);
  EXPECT_TRUE(streams.empty());
  EXPECT_FALSE(kept->load());
  supervisor_pass(streams, {"/c"}, start);  // back in the list: started afresh
  EXPECT_EQ(started.back(), (StreamKey{"/c", true}));
}

// Whatever a hostile daemon does, the stream ends within seconds and reads
// no more than its caps.
TEST(EventStreams, HostileDaemonsEndTheStreamWithinBounds) {
  const Json caps = Json::parse(
      R"({"kind":"capabilities","routes":[],"events":{"path":"/ev","types":["agents_changed"]}})");
  for (const auto& b : testing::hostile_behaviours()) {
    // Behaviours marked as tried by call are meant for single requests, so they are left out here.
    if (b.tried == testing::HostileBehaviour::Tried::ByCall) continue;
    SCOPED_TRACE(b.name);
    testing::HostileDaemon daemon(b);
    ASSERT_TRUE(daemon.bind_ok);
    FakeApp app;
    std::atomic<bool> running{true};
    const auto started = std::chrono::steady_clock::now();
    // None of these daemons gets as far as a hello, so the result must be false each time. Two
    // seconds is the limit for a single wait.
    EXPECT_FALSE(follow_event_stream(app, ServiceHandle{daemon.path, caps}, "/w", false, running, 7, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // seconds, not minutes
    EXPECT_LE(daemon.finish(), b.cap + testing::kSocketSlack);
  }
}

// A daemon's stream as it arrives, piece by piece: whether it went live,
// with which version, and the data of the events that reached the page.
TEST(EventStreams, StreamsAreReadAsTheDaemonSendsThem) {
  const Json caps = Json::parse(
      R"({"kind":"capabilities","routes":[],"events":{"path":"/ev","types":["agents_changed"]}})");
  // Without a transfer encoding the body is read as plain lines until the connection ends.
  const std::string plain = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The prefix is sent first; each script entry is a pause and the bytes that follow it.
  struct Case {
    std::string name;
    std::string prefix;
    std::vector<std::pair<std::chrono::milliseconds, std::string>> script;
    bool hello;
    Json version;
    std::vector<Json> forwarded;
  };
  // In the slow chunk the size f is 15: six bytes of "data: ", seven of JSON and two line breaks.
  // Its two pauses add up to 3 seconds, over the limit of 2.5, but each one stays below it. The 4
  // seconds of silence do exceed it, yet the event before them was complete and still counts. The
  // long line is no valid chunk size, so that body is read as plain lines in spite of its header.
  const std::vector<Case> cases = {
      {"a hello whose service is a list", plain + "event: hello\ndata: {\"service\":[]}\n\n", {}, true, nullptr, {}},
      // The read limit (2.5 s here) bounds each wait, not a whole line or chunk.
      {"a chunk whose bytes come in over more than the read limit",
       chunked + "f\r\ndata: ",
       {{1500ms, R"({"n")"}, {1500ms, ":1}\n\n\r\n"}},
       false,
       nullptr,
       {Json{{"n", 1}}}},
      {"a chunk followed by silence instead of its line end",
       chunked + "f\r\n" + R"(data: {"n":3})" + "\n\n",
       {{4000ms, ""}},
       false,
       nullptr,
       {Json{{"n", 3}}}},
      {"a chunked stream whose first line is a long event line",
       chunked + "data: \"" + std::string(2000, 'x') + "\"\r\n\r\n",
       {},
       false,
       nullptr,
       {Json(std::string(2000, 'x'))}},
      {"a line that comes in over more than the read limit",
       plain + "data: ",
       {{1500ms, R"({"n")"}, {1500ms, ":2}\n\n"}},
       false,
       nullptr,
       {Json{{"n", 2}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The live list is shared by the whole process, and the first case goes live, so each case
    // starts from an empty one.
    reset_event_streams_for_tests();
    testing::HostileDaemon daemon({.name = c.name, .prefix = c.prefix, .script = c.script});
    ASSERT_TRUE(daemon.bind_ok);
    FakeApp app;
    std::atomic<bool> running{true};
    // The result tells whether a hello arrived, not whether events came through: four cases
    // forward an event and still return false.
    EXPECT_EQ(follow_event_stream(app, ServiceHandle{daemon.path, caps}, "/w", false, running, 7, 2500ms), c.hello);
    auto channel = events_named(app, "ondrel-channel");
    if (c.hello) {
      ASSERT_EQ(channel.size(), 1u);
      // The service entry is a list and holds no version, so null is sent and the stream goes live
      // all the same.
      EXPECT_EQ(channel[0]["version"], c.version);
    }
    std::vector<Json> forwarded;
    for (const auto& e : events_named(app, "ondrel-event")) forwarded.push_back(e["data"]);
    EXPECT_EQ(forwarded, c.forwarded);
  }
}

// The primary stream against the stand-in daemon: hello, a snapshot, a
// message, tool calls and a forwarded event, then the end of the stream.
TEST(EventStreamsStandin, PrimaryStreamFollowsTheDaemon) {
  StandinWorld w;
  reset_event_streams_for_tests();
  // The message view is shared as well, and a cursor left in it would change the path of the first
  // request.
  with_message_view([](MessageView& v) { v = MessageView{}; });
  fs::path project = w.root / "project";
  fs::create_directories(project);
  // With stream_end the daemon closes the stream after the last entry; otherwise the call below
  // would go on waiting. The raw entry has no event line and so tests the default name.
  w.scenario(Json::parse(R"({"stream_end":true,"stream":[
      {"event":"snapshot","data":{"view":"messages","cursor":"m1.7","rows":[{"id":"a","timestamp":"1","body":"hi"}]}},
      {"event":"message","data":{"id":"b","timestamp":"2","cursor":"m1.8"}},
      {"event":"tool_call","data":{"tokens_original":40,"tokens_saved":30}},
      {"event":"tool_call","data":{"tokens_original":2}},
      {"raw":"data: {\"who\":\"x\"}\n\n"},
      {"event":"agents_changed","data":{"n":1}}]})"));
  auto service = connect_service(true);
  ASSERT_TRUE(service);
  FakeApp app;
  std::atomic<bool> running{true};
  EXPECT_TRUE(follow_event_stream(app, *service, project.string(), true, running, 42));

  auto channel = events_named(app, "ondrel-channel");
  // Only going live is told here. The end of the stream is announced by the thread that runs it,
  // as the last test shows.
  ASSERT_EQ(channel.size(), 1u);
  EXPECT_EQ(channel[0]["types"],
            Json::parse(R"(["message","agents_changed","presence_changed","knowledge_changed","tool_call"])"));
  EXPECT_EQ(channel[0]["version"], "3.12.17");
  auto forwarded = events_named(app, "ondrel-event");
  // Six entries become five events, because the two tool calls are added up and sent as one.
  ASSERT_EQ(forwarded.size(), 5u);
  // The page learns only that the view changed; the rows and the cursor go into the message view.
  EXPECT_EQ(forwarded[0]["data"], Json::parse(R"({"view":"messages","mode":null})"));
  EXPECT_EQ(forwarded[1]["data"]["id"], "b");
  EXPECT_EQ(forwarded[2], (Json{{"type", "message"}, {"data", {{"who", "x"}}}, {"project_root", project.string()}}));
  EXPECT_EQ(forwarded[3]["type"], "agents_changed");
  // The sum is sent after agents_changed although the calls came earlier. 40 + 2 makes 42, and a
  // call without tokens_saved adds nothing to the 30.
  EXPECT_EQ(forwarded[4], (Json{{"type", "tool_calls"},
                                {"data", {{"count", 2}, {"tokens_original", 42}, {"tokens_saved", 30}}},
                                {"project_root", project.string()}}));
  with_message_view([](MessageView& v) {
    // One row comes from the snapshot and one from the message, whose cursor m1.8 replaces m1.7.
    EXPECT_EQ(v.rows.size(), 2u);
    EXPECT_EQ(v.cursor, "m1.8");
    EXPECT_FALSE(v.synced);  // the stream ended
  });
  EXPECT_EQ(w.requests("GET", "/v1/local/events?project_root=" + percent_encode_query(project.string()) +
                                  "&types=message%2Cagents_changed%2Cpresence_changed%2Cknowledge_changed%2Ctool_call"
                                  "&all=true&view=messages&limit=200"),
            1u);
  // The next connection resumes from the cursor; a non-primary stream never asks for messages.
  EXPECT_TRUE(follow_event_stream(app, *service, project.string(), true, running, 42));
  // The count goes by the start of the path, so this shorter one matches both connections, with
  // and without a cursor.
  EXPECT_EQ(w.requests("GET", "/v1/local/events?project_root=" + percent_encode_query(project.string())), 2u);
  EXPECT_NE(w.log().back().value("path", "").find("&cursor=m1.8"), std::string::npos);
  EXPECT_TRUE(follow_event_stream(app, *service, project.string(), false, running, 43));
  EXPECT_EQ(w.log().back().value("path", "").find("message%2C"), std::string::npos);
}

// The supervisor's stream thread: a live daemon shows as live, leaving the
// watched list ends the stream and tells the page.
TEST(EventStreamsStandin, WatchedFolderGoesLiveAndStopsWhenDropped) {
  StandinWorld w;
  reset_event_streams_for_tests();
  fs::path project = w.root / "project";
  fs::create_directories(project);
  ASSERT_TRUE(connect_service(true));
  FakeApp app;
  auto running = std::make_shared<std::atomic<bool>>(true);
  // The thread gets its own copy of the shared flag but only a reference to the app, so it must be
  // joined before the app goes out of scope.
  std::thread t(run_project_stream, std::ref(app), project.string(), false, running);
  ASSERT_TRUE(ondrel::testing::eventually([&] { return live_payload().has_value(); }, 10s, 50ms));
  EXPECT_EQ((*live_payload())["projects"], Json::array({project.string()}));
  // This is what the supervisor does when a folder leaves the watched list.
  running->store(false);
  t.join();  // the stand-in sends a keep-alive every second
  // The thread takes its stream off the live list before it ends, so after the join the result is
  // certain and needs no waiting.
  EXPECT_FALSE(live_payload());
  EXPECT_EQ(events_named(app, "ondrel-channel").back(), Json::parse(R"({"live":false,"types":[]})"));
}

}  // namespace
}  // namespace ondrel

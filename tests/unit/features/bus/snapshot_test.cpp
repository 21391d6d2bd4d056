#include "features/bus/snapshot.hpp"

#include <gtest/gtest.h>

#include "features/companion/client/message_view.hpp"
#include "support/companion_test_support.hpp"

namespace ondrel::bus {
namespace {

using testing::StandinWorld;
namespace fs = std::filesystem;

const char kRoutes[] = R"([
  {"kind":"presence.list","method":"GET","path":"/v1/local/presence","params":["all","all_projects"]},
  {"kind":"bus.list","method":"GET","path":"/v1/local/bus","params":["all","limit"]},
  {"kind":"agent.messages","method":"GET","path":"/v1/local/messages","params":["all","limit"]}])";

// Assigning a default view drops the rows, the synced mark and the load time together, so rows
// loaded by one test cannot answer as a cache in the next.
void reset_view() {
  with_message_view([](MessageView& v) { v = MessageView{}; });
}

Json snapshot_msg(const std::string& id, const std::string& ts) {
  return Json{{"id", id}, {"from", "a"}, {"timestamp", ts}};
}

// An id that is not a string becomes "?", so a badly typed row shows up in the comparison instead
// of throwing.
std::vector<std::string> ids(const Json& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m["id"].is_string() ? m["id"].get<std::string>() : "?");
  return out;
}

ProcessTable no_table() { return {}; }

struct BusWorld : StandinWorld {
  BusWorld() { reset_view(); }
  // A failed ASSERT leaves the test body early, but the destructor still runs, so the shared view
  // is cleared in that case too.
  ~BusWorld() { reset_view(); }
  void registry(const Json& doc) { write("data/agents/registry.json", doc.dump()); }
};

TEST(BusViewCache, MergeKeepsNewerAndReadsNewestFirst) {
  reset_view();
  EXPECT_EQ(bus_view_cached(), std::nullopt);  // never live
  with_message_view([](MessageView& v) {
    v.synced = true;
    for (auto m : {snapshot_msg("old", "2024-01-01T00:00:00Z"), snapshot_msg("late", "2024-01-05T00:00:00Z")})
      bus_view_page(v, m, now_micros());
  });
  // The newest listed time is January 4. "late" (January 5) is newer and stays, "old" (January 1)
  // is not in the list and goes, and the record with a numeric id is dropped.
  bus_view_merge_list({snapshot_msg("c", "2024-01-04T00:00:00Z"), snapshot_msg("b", "2024-01-02T00:00:00Z"),
                       Json{{"id", 5}, {"timestamp", "2024-01-03T00:00:00Z"}}});
  auto cached = bus_view_cached();
  ASSERT_TRUE(cached);
  EXPECT_EQ(ids(Json(*cached)), (std::vector<std::string>{"late", "c", "b"}));
  // An empty list empties the view, "late" included. The cache then answers with an empty list,
  // which differs from nullopt, the answer for having no usable cache.
  bus_view_merge_list({});
  EXPECT_EQ(bus_view_cached()->size(), 0u);
  // Times are in microseconds, so this makes the load 25 seconds old, which is past the age a
  // cache may have.
  with_message_view([](MessageView& v) { v.loaded_at = now_micros() - 25'000'000; });
  EXPECT_EQ(bus_view_cached(), std::nullopt);
  // The clock was set back since the last load: still recent.
  with_message_view([](MessageView& v) { v.loaded_at = now_micros() + 5'000'000; });
  EXPECT_TRUE(bus_view_cached());
  reset_view();
}

TEST(BusSnapshot, ServiceStoppedReadsTheRegistry) {
  BusWorld w;
  w.scenario({{"daemon_no_start", true}});
  Json missing = bus_snapshot_build({}, no_table);
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(missing["error"], (w.data / "agents/registry.json").string() + ": No such file or directory (os error 2)");
  // Just "ok" and "error": a failed build adds no empty lists that could be taken for a quiet bus.
  EXPECT_EQ(missing.size(), 2u) << missing.dump();
  fs::create_directories(w.data / "agents/registry.json");
  EXPECT_EQ(bus_snapshot_build({}, no_table)["error"],
            (w.data / "agents/registry.json").string() + ": Is a directory (os error 21)");
  // The directory has to go before a file can be written under the same name.
  fs::remove(w.data / "agents/registry.json");

  w.write("data/agents/registry.json", "{nope");
  Json damaged = bus_snapshot_build({}, no_table);
  // What follows the prefix is the parser's own wording, so it is not compared.
  EXPECT_TRUE(damaged["error"].get<std::string>().starts_with("registry.json: "));
  EXPECT_EQ(damaged.size(), 2u) << damaged.dump();

  // One message a second, from m0 at 00:00:00 to m319 at 00:05:19. The zero padding keeps the
  // order right when times are compared as text.
  Json pad = Json::array();
  for (int i = 0; i < 320; ++i)
    pad.push_back(Json{{"id", "m" + std::to_string(i)},
                       {"from_agent", "a1"},
                       {"timestamp", "2024-01-01T00:" + std::string(i / 60 < 10 ? "0" : "") + std::to_string(i / 60) +
                                         ":" + (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + "Z"}});
  pad.push_back(Json{{"id", "no-time-1"}});
  pad.push_back(Json{{"id", "no-time-2"}, {"timestamp", 5}});
  w.registry(Json{{"agents", {{{"agent_id", "a1"}, {"pid", 4194311}}}}, {"scratchpad", pad}});
  Json snap = bus_snapshot_build({}, no_table);
  ASSERT_EQ(snap["ok"], true) << snap.dump();
  // Of 322 records the newest 300 stay, m319 down to m20. The cut takes m0 to m19 and the two
  // without a usable time, which rank last.
  ASSERT_EQ(snap["messages"].size(), 300u);
  EXPECT_EQ(snap["messages"][0]["id"], "m319");
  EXPECT_EQ(snap["messages"][299]["id"], "m20");
  EXPECT_EQ(snap["agents"][0]["alive"], false);

  // Entries without a time come last, in file order.
  w.registry(Json::parse(R"({"scratchpad":[{"id":"x"},{"id":"t","timestamp":"2024"},{"id":"y"}]})"));
  EXPECT_EQ(ids(bus_snapshot_build({}, no_table)["messages"]), (std::vector<std::string>{"t", "x", "y"}));
}

TEST(BusSnapshot, ServiceSources) {
  BusWorld w;
  // "pad" exists only in this file, so seeing that id proves the scratchpad was read.
  w.registry(Json::parse(R"({"agents":[],"scratchpad":[{"id":"pad","from_agent":"p"}]})"));
  Json presence = {{"agents", {{{"agent_id", "a1"}, {"app_session_id", "s-1"}, {"alive", true}}}}};

  // Taking answers by value leaves the caller's copy whole after the move, so the next step can
  // add to it.
  auto scenario = [&](Json answers, Json bodies = Json::object()) {
    Json sc = Json::object();
    sc["routes"] = Json::parse(kRoutes);
    sc["answers"] = std::move(answers);
    sc["route_bodies"] = std::move(bodies);
    w.scenario(sc);
  };
  auto body = [](int status, std::string text) {
    Json b = Json::object();
    b["status"] = status;
    b["body"] = std::move(text);
    return b;
  };
  Json answers = Json::object();

  // Presence alone answers: messages from the scratchpad.
  answers["presence.list"] = presence;
  Json bodies = Json::object();
  // Both message routes fail, one with 404 and one with 500, and the snapshot still succeeds.
  bodies["bus.list"] = body(404, "no");
  bodies["agent.messages"] = body(500, "down");
  scenario(answers, bodies);
  Json s1 = bus_snapshot_build({{"s-1", 77}}, no_table);
  ASSERT_EQ(s1["ok"], true) << s1.dump();
  EXPECT_EQ(s1["agents"][0]["session"], "s-1");
  EXPECT_EQ(ids(s1["messages"]), (std::vector<std::string>{"pad"}));

  // A bus list whose messages are no list: the second route is not asked.
  answers["bus.list"] = Json::parse(R"({"messages":{"x":1}})");
  scenario(answers);
  // The build above already asked this route, so the counts are compared before and after.
  size_t before = w.requests("GET", "/v1/local/messages");
  EXPECT_EQ(ids(bus_snapshot_build({}, no_table)["messages"]), (std::vector<std::string>{"pad"}));
  EXPECT_EQ(w.requests("GET", "/v1/local/messages"), before);

  // A presence answer of another kind counts as none: agents from the registry.
  Json two = Json::object();
  two["messages"] = Json::array(
      {snapshot_msg("m1", "2024-01-01T00:00:00Z"), snapshot_msg("m2", "2024-01-02T00:00:00Z")});
  Json only_list = Json::object();
  only_list["bus.list"] = two;
  Json wrong = Json::object();
  // Status and JSON are both fine here; only the kind is wrong, and that alone must keep agents
  // [1] out.
  wrong["presence.list"] = body(200, R"({"kind":"bus.list","agents":[1]})");
  scenario(only_list, wrong);
  Json s3 = bus_snapshot_build({}, no_table);
  EXPECT_EQ(s3["agents"], Json::array());
  EXPECT_EQ(ids(s3["messages"]), (std::vector<std::string>{"m2", "m1"}));

  // Everything from the service: the registry is not needed.
  fs::remove(w.data / "agents/registry.json");
  answers["bus.list"] = two;
  scenario(answers);
  Json s4 = bus_snapshot_build({{"s-1", 77}}, no_table);
  ASSERT_EQ(s4["ok"], true) << s4.dump();
  EXPECT_EQ(s4["messages"][0]["id"], "m2");
  // The message is from "a" while the one agent present is "a1", so no session is named.
  EXPECT_EQ(s4["messages"][0]["from_session"], nullptr);

  // A fresh, live cache: only presence is asked.
  on_view_snapshot(
      Json{{"view", "messages"}, {"rows", {snapshot_msg("live", "2024-02-01T00:00:00Z")}}, {"cursor", "m1.4"}}, "");
  // Counted after the view is loaded, because earlier builds asked this route as well.
  size_t lists = w.requests("GET", "/v1/local/bus");
  Json s5 = bus_snapshot_build({{"s-1", 77}}, no_table);
  EXPECT_EQ(ids(s5["messages"]), (std::vector<std::string>{"live"}));
  EXPECT_EQ(w.requests("GET", "/v1/local/bus"), lists);
  EXPECT_EQ(s5["agents"][0]["agent_id"], "a1");
}

}  // namespace
}  // namespace ondrel::bus

#include "features/companion/client/message_view.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fake_clock.hpp"
#include "support/test_support.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using testing::events_named;
using testing::FakeApp;
using testing::FakeClock;

TEST(MessageView, CursorRules) {
  struct Case {
    std::optional<std::string> have;
    Json next;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{"m1.10", "m1.9", "m1.10"},
                                         {"m1.10", "m1.11", "m1.11"},
                                         {"m1.10", "x7", "x7"},
                                         {"m1.10", "", "m1.10"},
                                         {"m1.10", 12, "m1.10"},
                                         {std::nullopt, "m1.-3", "m1.-3"}}) {
    MessageView v;
    v.cursor = c.have;
    advance_view_cursor(v, c.next);
    EXPECT_EQ(v.cursor, c.want) << c.next.dump();
  }
  EXPECT_EQ(parse_view_cursor("m1.+5"), 5);
  EXPECT_FALSE(parse_view_cursor("m1.99999999999999999999"));
  EXPECT_FALSE(parse_view_cursor("m1."));
}

TEST(MessageView, RowsAreOrderedDedupedBoundedAndExpire) {
  MessageView v;
  const uint64_t now = 1'700'000'000'000'000;
  EXPECT_TRUE(bus_view_page(v, Json{{"id", "b"}, {"timestamp", "2"}, {"cursor", "m1.1"}}, now));
  EXPECT_TRUE(bus_view_page(v, Json{{"id", "a"}, {"timestamp", "2"}}, now));
  EXPECT_TRUE(bus_view_page(v, Json{{"id", "c"}, {"timestamp", "1"}}, now));
  EXPECT_TRUE(bus_view_page(v, Json{{"id", "c"}, {"timestamp", "3"}}, now));
  EXPECT_FALSE(bus_view_page(v, Json{{"id", 5}}, now));
  EXPECT_FALSE(bus_view_page(v, Json{{"id", "old"}, {"expires_at", "2023-11-14T22:13:20Z"}}, now));
  EXPECT_TRUE(
      bus_view_page(v, Json{{"id", "new"}, {"timestamp", "4"}, {"expires_at", "2030-01-01T00:00:00+02:00"}}, now));
  std::vector<std::string> ids;
  for (const auto& r : v.rows) ids.push_back(r["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "new"}));
  EXPECT_FALSE(v.rows[1].contains("cursor"));
  for (int i = 0; i < 400; ++i) bus_view_page(v, Json{{"id", "r" + std::to_string(1000 + i)}, {"timestamp", "5"}}, now);
  EXPECT_EQ(v.rows.size(), 300u);
  EXPECT_EQ(v.rows.back()["id"], "r1399");
  EXPECT_EQ(parse_rfc3339_micros("1970-01-01T00:00:01.5Z"), 1'500'000);
  EXPECT_EQ(parse_rfc3339_micros("1970-01-01T01:00:00+01:00"), 0);
  EXPECT_FALSE(parse_rfc3339_micros("yesterday"));
}

TEST(MessageView, SnapshotsReplaceOrAddAndOnlyTheReducedEventIsForwarded) {
  with_message_view([](MessageView& v) { v = MessageView{}; });
  auto full = Json::parse(R"({"view":"messages","cursor":"m1.5","rows":[{"id":"a","timestamp":"1"}]})");
  EXPECT_EQ(on_view_snapshot(full, "/p"),
            Json::parse(R"({"type":"message","data":{"view":"messages","mode":null},"project_root":"/p"})"));
  auto delta = Json::parse(R"({"view":"messages","mode":"delta","cursor":"m1.4","rows":[{"id":"b","timestamp":"2"}]})");
  on_view_snapshot(delta, "/p");
  with_message_view([](MessageView& v) {
    EXPECT_EQ(v.rows.size(), 2u);
    EXPECT_EQ(v.cursor, "m1.5");
    EXPECT_TRUE(v.synced);
  });
  EXPECT_TRUE(bus_view_rows());
  on_view_snapshot(Json::parse(R"({"view":"messages","cursor":"m1.1","rows":[]})"), "/p");
  with_message_view([](MessageView& v) {
    EXPECT_TRUE(v.rows.empty());
    EXPECT_EQ(v.cursor, "m1.1");  // a full snapshot resets the cursor first
  });
  on_view_snapshot(Json::parse(R"({"view":"other","rows":[{"id":"z"}]})"), "/p");
  mark_view_unsynced();
  EXPECT_FALSE(bus_view_rows());
  EXPECT_EQ(message_view_query(), "&view=messages&limit=200&cursor=m1.1");
}

TEST(ToolCallBatches, ABurstIsOneEventAndTheLastTotalsGoOutAtTheEnd) {
  FakeApp app;
  FakeClock clock;
  auto batch = std::make_shared<ToolCallBatch>();
  batch->now = clock.now();
  batch->sleep = clock.sleep();
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::thread t(run_tool_call_batcher, batch, running, &app, std::string("/p"));
  const auto start = clock.now()();
  count_tool_call(*batch, Json{{"tokens_original", 100}});
  count_tool_call(*batch, Json{{"tokens_original", 50}, {"tokens_saved", 1.5}});
  count_tool_call(*batch, Json{{"tokens_original", -5}});
  // Each round of the batcher ends in a wait; the clock moves on after it.
  for (int i = 0; i < 20; ++i) {
    clock.wait_for_sleepers(1);
    if (!events_named(app, "ondrel-event").empty()) break;
    clock.advance(250ms);
  }
  EXPECT_GE(clock.now()() - start, 1s);
  auto sent = events_named(app, "ondrel-event");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0],
      Json::parse(
          R"({"type":"tool_calls","data":{"count":3,"tokens_original":150,"tokens_saved":0},"project_root":"/p"})"));

  count_tool_call(*batch, Json{{"tokens_saved", UINT64_MAX}});
  count_tool_call(*batch, Json{{"tokens_saved", 9}});  // saturates
  running->store(false);
  clock.advance(250ms);
  t.join();
  sent = events_named(app, "ondrel-event");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["data"]["count"], 2);
  EXPECT_EQ(sent[1]["data"]["tokens_saved"], UINT64_MAX);
}

}  // namespace
}  // namespace ondrel

/*
 * Turns hand-made call tables into the answer with totals, rates and one entry per label, with the
 * present moment passed in so that each figure is exact.
 */
#include "features/companion/client/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace ondrel {
namespace {

using namespace std::chrono_literals;

TEST(ChannelSnapshot, FiguresOfTheCallStatistics) {
  using std::chrono::milliseconds;
  const auto t0 = std::chrono::steady_clock::now();
  CallStatsTable empty;
  EXPECT_EQ(record_text(call_stats_answer_of(empty, nullptr, t0)),
            R"({"seconds":1,"calls":0,"per_second":0.0,"live":null,"kinds":[]})");

  CallStatsTable t;
  t.since = t0;
  t.labels["socket GET b"] = {5, 0, milliseconds(50), milliseconds(10)};
  t.labels["socket GET a"] = {5, 1, milliseconds(50), milliseconds(10)};
  t.labels["cli x"] = {3, 0, milliseconds(61), milliseconds(31)};
  t.labels["top"] = {90, 0, milliseconds(90), milliseconds(1)};
  auto a = write_record(call_stats_answer_of(t, Json{{"live", true}}, t0 + 45s));
  EXPECT_EQ(a["seconds"], 45);
  EXPECT_EQ(a["calls"], 103);
  std::vector<std::string> order;
  for (const auto& k : a["kinds"]) order.push_back(k["key"]);
  // Sorted by number of calls, then by label: "cli x" comes last with 3 calls although its 61 ms
  // exceed the 50 ms of both socket labels.
  EXPECT_EQ(order, (std::vector<std::string>{"top", "socket GET a", "socket GET b", "cli x"}));
  // 90 calls in 45 seconds make 120 a minute; below, 61 ms over 3 calls is rounded to 20.3.
  EXPECT_EQ(a["kinds"][0]["per_minute"], 120.0);
  EXPECT_EQ(a["kinds"][3]["avg_ms"], 20.3);
  EXPECT_EQ(a["kinds"][3]["max_ms"], 31.0);
  EXPECT_EQ(a["kinds"][1]["failed"], 1);
  EXPECT_EQ(a["live"], (Json{{"live", true}}));

  CallStatsTable quick;
  quick.since = t0;
  quick.labels["x"] = {2, 0, milliseconds(2), milliseconds(1)};
  auto q = write_record(call_stats_answer_of(quick, nullptr, t0 + 500ms));
  // Half a second counts as one, so two calls give a rate of 2.0 and not 4.0.
  EXPECT_EQ(q["seconds"], 1);
  EXPECT_EQ(q["per_second"], 2.0);
}

}  // namespace
}  // namespace ondrel

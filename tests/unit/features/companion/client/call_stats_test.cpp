/*
 * Records calls under labels of their own and reads them back from the statistics shared by the
 * whole process, which is why the start moment is compared with an earlier snapshot.
 */
#include "features/companion/client/call_stats.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace ondrel {
namespace {

using namespace std::chrono_literals;

TEST(CallStats, CountsFailuresDurationsAndKeepsTheFirstMoment) {
  record_call_stats("test warmup", 1ms, true);
  auto since = call_stats_snapshot().since;
  ASSERT_TRUE(since);
  record_call_stats("test stats a", 10ms, true);
  record_call_stats("test stats a", 31ms, false);
  auto snap = call_stats_snapshot();
  EXPECT_EQ(snap.since, since);
  const CallStats& s = snap.labels.at("test stats a");
  EXPECT_EQ(s.calls, 2u);
  EXPECT_EQ(s.failures, 1u);
  EXPECT_EQ(s.total, 41ms);
  // The failed call counts towards the times too: 10 + 31 gives 41.
  EXPECT_EQ(s.longest, 31ms);
}

}  // namespace
}  // namespace ondrel

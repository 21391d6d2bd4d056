#include "features/access/json_cache_slot.hpp"

#include <gtest/gtest.h>

#include "features/cloud/account_scope.hpp"

namespace ondrel {
namespace {

using namespace std::chrono_literals;

TEST(JsonCacheSlot, ServesUnderAMinuteAndOnlyForTheAccountItWasFetchedFor) {
  JsonCacheSlot slot;
  const auto t0 = JsonCacheSlot::Clock::now();
  const uint64_t g = account_generation();
  ASSERT_TRUE(slot.store(g, Json{{"v", 1}}, t0));
  EXPECT_EQ(slot.read(t0 + 59900ms), Json({{"v", 1}}));
  EXPECT_EQ(slot.read(t0 + 60s), std::nullopt);

  // Another account: a read misses and a store of the old generation is refused.
  reset_account_scope_for_tests();
  EXPECT_EQ(slot.read(t0 + 1s), std::nullopt);
  EXPECT_FALSE(slot.store(g, Json{{"v", 2}}, t0));
  // A clear for the ended generation leaves a value of the new one.
  ASSERT_TRUE(slot.store(account_generation(), Json{{"v", 3}}, t0));
  slot.clear_for(g);
  EXPECT_EQ(slot.read(t0 + 1s), Json({{"v", 3}}));
  slot.clear_for(account_generation());
  EXPECT_EQ(slot.read(t0 + 1s), std::nullopt);
}

TEST(JsonCacheSlot, ReadThroughFetchesAgainWhenTheAccountChangesMeanwhile) {
  JsonCacheSlot slot;
  int fetches = 0;
  auto keep = [](const Json& j) { return j.value("ok", false); };
  auto fetch = [&] { return Json{{"ok", true}, {"n", ++fetches}}; };
  EXPECT_EQ(read_through_slot(slot, false, fetch, keep, Json("changed"), account_generation)["n"], 1);
  EXPECT_EQ(read_through_slot(slot, false, fetch, keep, Json("changed"), account_generation)["n"], 1);
  EXPECT_EQ(read_through_slot(slot, true, fetch, keep, Json("changed"), account_generation)["n"], 2);

  // The account changes during every fetch: nothing is stored.
  slot.clear();
  auto moving = [&] {
    reset_account_scope_for_tests();
    return fetch();
  };
  EXPECT_EQ(read_through_slot(slot, true, moving, keep, Json("changed"), account_generation), Json("changed"));
  EXPECT_EQ(slot.read(), std::nullopt);
}

}  // namespace
}  // namespace ondrel

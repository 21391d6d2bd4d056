/*
 * Feeds made-up times to the loss counter, so the one-minute window is tested without waiting: two
 * losses inside it still reload, a third does not.
 */
#include "shell/page_losses.hpp"

#include <gtest/gtest.h>

using namespace ondrel::shell;
using namespace std::chrono_literals;

TEST(PageLosses, ThirdLossWithinAMinuteStopsTheReloadsAndOlderLossesAgeOut) {
  PageLosses losses;
  const auto t0 = PageLosses::Clock::time_point{} + 1h;
  EXPECT_TRUE(losses.reload_after_loss(t0));
  EXPECT_TRUE(losses.reload_after_loss(t0 + 30s));
  EXPECT_FALSE(losses.reload_after_loss(t0 + 59s));

  // Once a minute has passed since the earlier ones, a loss is one of few again.
  PageLosses spaced;
  EXPECT_TRUE(spaced.reload_after_loss(t0));
  EXPECT_TRUE(spaced.reload_after_loss(t0 + 40s));
  // The loss at t0 is exactly 60s old and no longer counts, leaving 40s and 60s; at 61s those two
  // and the new one make three.
  EXPECT_TRUE(spaced.reload_after_loss(t0 + 60s));
  EXPECT_FALSE(spaced.reload_after_loss(t0 + 61s));
  EXPECT_TRUE(spaced.reload_after_loss(t0 + 200s));
}

TEST(PageLosses, AReloadOnRequestStartsTheCountAgain) {
  PageLosses losses;
  const auto t0 = PageLosses::Clock::time_point{} + 1h;
  losses.reload_after_loss(t0);
  losses.reload_after_loss(t0 + 1s);
  EXPECT_FALSE(losses.reload_after_loss(t0 + 2s));
  // Without this, the loss at 3s would still be refused.
  losses.clear();
  EXPECT_TRUE(losses.reload_after_loss(t0 + 3s));
  EXPECT_TRUE(losses.reload_after_loss(t0 + 4s));
  EXPECT_FALSE(losses.reload_after_loss(t0 + 5s));
}

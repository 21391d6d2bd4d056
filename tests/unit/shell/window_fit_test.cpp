#include "shell/window_fit.hpp"

#include <gtest/gtest.h>

using ondrel::shell::centred_offset;
using ondrel::shell::FitOnFraming;
using ondrel::shell::fitted_inner_size;
using ondrel::shell::PixelSize;

TEST(WindowFit, ShrinksOnlyWhatDoesNotFitBesideTheFrame) {
  struct Case {
    PixelSize monitor, inner, outer;
    std::optional<PixelSize> expect;
  } cases[] = {
      // A title bar of 37 pixels on a 1920 x 1080 monitor.
      {{1920, 1080}, {2000, 1200}, {2000, 1237}, PixelSize{1920, 1043}},
      {{1920, 1080}, {1200, 800}, {1200, 837}, std::nullopt},
      // Wider but not taller: only the width shrinks.
      {{1920, 1080}, {2500, 900}, {2500, 937}, PixelSize{1920, 900}},
      // Exactly the room is a fit.
      {{1920, 1080}, {1920, 1043}, {1920, 1080}, std::nullopt},
      // An outer size smaller than the inner one counts as no frame.
      {{1280, 720}, {1480, 920}, {1400, 900}, PixelSize{1280, 720}},
      // A frame that leaves no room: nothing is done.
      {{800, 30}, {1480, 920}, {1480, 960}, std::nullopt},
      {{0, 0}, {1480, 920}, {1480, 920}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitted_inner_size(c.monitor, c.inner, c.outer), c.expect)
        << c.monitor.width << "x" << c.monitor.height << " " << c.inner.width << "x" << c.inner.height;
  }
}

TEST(WindowFit, CentresTheWindowWithItsFrame) {
  struct Case {
    PixelSize monitor, frame, inner, expect;
  } cases[] = {
      {{1920, 1080}, {0, 37}, {1920, 1043}, {0, 0}},
      {{1366, 768}, {0, 37}, {1366, 731}, {0, 0}},
      {{1920, 1080}, {10, 40}, {1200, 800}, {355, 120}},
      {{1280, 720}, {0, 0}, {1280, 720}, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(centred_offset(c.monitor, c.frame, c.inner), c.expect) << c.inner.width;
}

TEST(WindowFit, RunsOnceWhenBothAskedAndFramed) {
  // Asked before the window shows: nothing until the first map, then never again.
  FitOnFraming before;
  EXPECT_FALSE(before.ask());
  EXPECT_TRUE(before.framed());
  EXPECT_FALSE(before.framed());
  EXPECT_FALSE(before.ask());
  // Asked once the window is already framed: at once.
  FitOnFraming after;
  EXPECT_FALSE(after.framed());
  EXPECT_TRUE(after.ask());
  EXPECT_FALSE(after.framed());
  // Never asked: a map alone fits nothing.
  FitOnFraming never;
  EXPECT_FALSE(never.framed());
  EXPECT_FALSE(never.framed());
}

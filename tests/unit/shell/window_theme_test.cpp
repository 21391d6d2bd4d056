#include "shell/window_theme.hpp"

#include <gtest/gtest.h>

using ondrel::shell::theme_step;
using ondrel::shell::ThemeStep;

TEST(WindowTheme, WritesThePreferenceOnlyWhenItChanges) {
  struct Case {
    std::optional<bool> dark;
    bool current, set_by_page;
    ThemeStep expect;
  } cases[] = {
      // Following the system when nothing was written: nothing to undo.
      {std::nullopt, false, false, ThemeStep::Keep},
      {std::nullopt, true, false, ThemeStep::Keep},
      // Following the system after the page chose: its choice is undone.
      {std::nullopt, true, true, ThemeStep::Reset},
      {std::nullopt, false, true, ThemeStep::Reset},
      {true, false, false, ThemeStep::Set},
      {false, true, true, ThemeStep::Set},
      {true, true, true, ThemeStep::Keep},
      {false, false, false, ThemeStep::Keep},
  };
  for (const auto& c : cases)
    EXPECT_EQ(theme_step(c.dark, c.current, c.set_by_page), c.expect)
        << (c.dark ? (*c.dark ? "dark" : "light") : "system") << " current " << c.current << " set " << c.set_by_page;
}

// What the page's theme request does to GTK's dark-theme preference. GTK
// loads its whole theme again whenever the preference is written, even with
// the value it holds (some 30 ms on the main thread, in the page's first
// call): a request that changes nothing writes nothing.
#pragma once

#include <optional>

namespace ondrel::shell {

enum class ThemeStep { Keep, Set, Reset };

// `dark` is the page's wish (none: follow the system); `current` the
// preference now; `set_by_page` whether an earlier request wrote it.
inline ThemeStep theme_step(std::optional<bool> dark, bool current, bool set_by_page) {
  if (dark) return *dark == current ? ThemeStep::Keep : ThemeStep::Set;
  return set_by_page ? ThemeStep::Reset : ThemeStep::Keep;
}

}  // namespace ondrel::shell

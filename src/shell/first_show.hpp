// The hidden main window is shown once, by the first of: the page's
// `window_ground` call, 1.5 s after the main page finished loading, or 5 s
// after the set-up hook ended.
#pragma once

#include <cstdint>

namespace ondrel {

class Dispatcher;
class WindowHandle;

struct Rgb {
  uint8_t r, g, b;
};

inline constexpr Rgb kGroundLight{0xEC, 0xEC, 0xE9};
inline constexpr Rgb kGroundDark{0x0E, 0x0E, 0x0B};

// Swaps the process-wide shown-once flag to true; true for the one caller
// that found it false.
bool claim_first_show();
bool first_show_done();
// Clears the flag again (tests only).
void reset_first_show_for_tests();

// Shows `window` after `delay_ms` on a detached thread, unless something
// showed it first.
void arm_first_show_timer(WindowHandle& window, int delay_ms);

}  // namespace ondrel

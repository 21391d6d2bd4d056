/*
 * Shows the window once, whichever comes first: the window_ground command or the timer's delay.
 * Both go through one atomic flag, and only the caller whose exchange finds it still false calls
 * show.
 */
#include "first_show.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "lib/dispatch.hpp"

namespace ondrel {

namespace {
std::atomic<bool> g_shown{false};
}

bool claim_first_show() { return !g_shown.exchange(true); }
bool first_show_done() { return g_shown.load(); }
void reset_first_show_for_tests() { g_shown.store(false); }

void arm_first_show_timer(WindowHandle& window, int delay_ms) {
  if (first_show_done()) return;
  std::thread([&window, delay_ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    if (claim_first_show()) window.show();
  }).detach();
}

void register_first_show_commands(Dispatcher& d) {
  d.sync("window_ground", {"light"}, [](WindowHandle& w, bool light) -> Answer {
    Rgb c = light ? kGroundLight : kGroundDark;
    // Set before the show, so the window does not first appear in another ground colour.
    w.set_ground(c.r, c.g, c.b);
    if (claim_first_show()) w.show();
    return nullptr;
  });
}

}  // namespace ondrel

/*
 * Lets several callers race to show the window through one atomic flag, which the first exchange
 * wins.
 */
#include "shell/first_show.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "app_api/dispatch.hpp"
#include "base/named_thread.hpp"

namespace ondrel {

namespace {
std::atomic<bool> g_shown{false};
}

bool claim_first_show() { return !g_shown.exchange(true); }
bool first_show_done() { return g_shown.load(); }
void reset_first_show_for_tests() { g_shown.store(false); }

void arm_first_show_timer(WindowHandle& window, int delay_ms) {
  // Only saves a needless thread; the claim after the sleep decides. The window must outlive that
  // sleep.
  if (first_show_done()) return;
  (void)start_named_thread("first-show", [&window, delay_ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    if (claim_first_show()) window.show();
  });
}

}  // namespace ondrel

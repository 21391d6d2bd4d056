// The steady clock as a value. Code that holds, backs off or expires reads
// the time (and waits) through functions it is given, so that a test moves
// the time on instead of waiting for it to pass; empty ones are the real
// clock.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace ondrel {

using SteadyClock = std::chrono::steady_clock;
using SteadyNow = std::function<SteadyClock::time_point()>;
using SteadySleep = std::function<void(SteadyClock::duration)>;

// The time on `now`, or on the real clock when `now` is empty.
inline SteadyClock::time_point read_clock(const SteadyNow& now) { return now ? now() : SteadyClock::now(); }

// Waits `d` on `sleep`, or on the real clock when `sleep` is empty.
inline void sleep_on(const SteadySleep& sleep, SteadyClock::duration d) {
  if (sleep) sleep(d);
  else std::this_thread::sleep_for(d);
}

}  // namespace ondrel

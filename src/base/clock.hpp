// The steady clock as a value. Code that holds, backs off or expires reads
// the time through a SteadyNow it is given, so that a test moves the time
// on instead of waiting for it to pass; an empty one is the real clock.
#pragma once

#include <chrono>
#include <functional>

namespace ondrel {

using SteadyClock = std::chrono::steady_clock;
using SteadyNow = std::function<SteadyClock::time_point()>;

// The time on `now`, or on the real clock when `now` is empty.
inline SteadyClock::time_point read_clock(const SteadyNow& now) { return now ? now() : SteadyClock::now(); }

}  // namespace ondrel

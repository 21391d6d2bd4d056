// A bounded wait for a condition another thread or process makes true:
// polls `done` until it holds or `limit` passes; true when it held.
#pragma once

#include <chrono>
#include <thread>

namespace ondrel::testing {

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace ondrel::testing

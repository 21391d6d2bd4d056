// A steady clock that moves only when the test moves it. Its now() may
// outlive the test object (a module keeps it until it is replaced).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "base/clock.hpp"

namespace ondrel::testing {

class FakeClock {
 public:
  FakeClock() : state_(std::make_shared<State>()) {}
  SteadyNow now() const {
    return [s = state_] { return s->start + std::chrono::nanoseconds(s->offset.load()); };
  }
  void advance(std::chrono::nanoseconds by) { state_->offset += by.count(); }

 private:
  struct State {
    SteadyClock::time_point start = SteadyClock::now();
    std::atomic<int64_t> offset{0};
  };
  std::shared_ptr<State> state_;
};

}  // namespace ondrel::testing

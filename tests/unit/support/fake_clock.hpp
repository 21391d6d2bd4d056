// A steady clock that moves only when the test moves it. A wait on it
// (sleep()) returns once the test has moved the time past its end. Its
// functions may outlive the test object (a module keeps them until they
// are replaced).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/clock.hpp"

namespace ondrel::testing {

class FakeClock {
 public:
  FakeClock() : state_(std::make_shared<State>()) {}
  SteadyNow now() const {
    return [s = state_] { return s->now(); };
  }
  SteadySleep sleep() const {
    return [s = state_](SteadyClock::duration d) {
      std::unique_lock lk(s->mu);
      const auto until = s->start + s->offset + d;
      s->moved.wait(lk, [&] { return s->start + s->offset >= until; });
    };
  }
  void advance(SteadyClock::duration by) {
    {
      std::lock_guard lk(state_->mu);
      state_->offset += by;
    }
    state_->moved.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable moved;
    const SteadyClock::time_point start = SteadyClock::now();
    SteadyClock::duration offset{};
    SteadyClock::time_point now() {
      std::lock_guard lk(mu);
      return start + offset;
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace ondrel::testing

// A steady clock that moves only when the test moves it. A wait on it
// either returns once the test has moved the time past its end (sleep()),
// or moves the time on by itself and returns at once (passing_sleep()).
// Its functions may outlive the test object (a module keeps them until
// they are replaced).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>

#include "base/clock.hpp"

namespace ondrel::testing {

class FakeClock {
 public:
  FakeClock() : state_(std::make_shared<State>()) {}
  SteadyNow now() const {
    return [s = state_] {
      std::lock_guard lk(s->mu);
      return s->start + s->offset;
    };
  }
  SteadySleep sleep() const {
    return [s = state_](SteadyClock::duration d) {
      std::unique_lock lk(s->mu);
      const auto until = s->offset + d;
      auto mine = s->waits.insert(until);
      s->changed.notify_all();
      s->changed.wait(lk, [&] { return s->offset >= until; });
      s->waits.erase(mine);
    };
  }
  SteadySleep passing_sleep() const {
    return [s = state_](SteadyClock::duration d) {
      {
        std::lock_guard lk(s->mu);
        s->offset += d;
      }
      s->changed.notify_all();
    };
  }
  void advance(SteadyClock::duration by) {
    {
      std::lock_guard lk(state_->mu);
      state_->offset += by;
    }
    state_->changed.notify_all();
  }
  // Returns once `n` threads wait in sleep() for a time still to come (a
  // wait the clock has passed does not count, even before its thread runs).
  void wait_for_sleepers(size_t n) {
    std::unique_lock lk(state_->mu);
    state_->changed.wait(lk, [&] {
      size_t ahead = 0;
      for (auto until : state_->waits) ahead += until > state_->offset;
      return ahead >= n;
    });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    const SteadyClock::time_point start = SteadyClock::now();
    SteadyClock::duration offset{};
    std::multiset<SteadyClock::duration> waits;  // the ends of the waits in sleep()
  };
  std::shared_ptr<State> state_;
};

}  // namespace ondrel::testing

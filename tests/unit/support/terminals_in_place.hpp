// The terminals' state of the test's own, in place while it lives: fresh
// start tickets, end hooks, noted sessions and replay hints, with the given
// clock and spawn (the real ones when none).
#pragma once

#include <utility>

#include "features/terminals/service.hpp"

namespace ondrel::testing {

struct TerminalsInPlace : TerminalService {
  explicit TerminalsInPlace(SteadyNow clock = {}, Spawn spawn = {})
      : TerminalService(std::move(clock), std::move(spawn)) {
    put_in_place();
  }
};

}  // namespace ondrel::testing

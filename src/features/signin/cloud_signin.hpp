// The cloud sign-in's cancel mark: a run whose number is at or below the
// mark stops as cancelled. The mark only rises.
#pragma once

#include <cstdint>

// The flag of a sign-in run under way lives beside the connection lock.
#include "features/cloud/sign_out.hpp"

namespace ondrel {

class Dispatcher;

void raise_cancelled_run_mark(uint64_t run);
uint64_t cancelled_run_mark();

}  // namespace ondrel

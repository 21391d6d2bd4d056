// The cloud sign-in's cancel mark: a run whose number is at or below the
// mark stops as cancelled. The mark only rises.
#pragma once

#include <cstdint>

namespace ondrel {

class Dispatcher;

void raise_cancelled_run_mark(uint64_t run);
uint64_t cancelled_run_mark();
// Set while a sign-in run is active.
void set_signin_active(bool active);
// Sets the flag; false when it was already set.
bool take_signin_running();
bool signin_active();

}  // namespace ondrel

// The access feature's start-up: the companion's self-description, read
// once so that the first launch finds it ready.
#pragma once

namespace ondrel::access {

// Reads the companion's self-description off the start-up path.
void start();

}  // namespace ondrel::access

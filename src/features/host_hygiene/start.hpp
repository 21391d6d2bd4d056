// The host hygiene feature's start-up: the step that ties a host's socket
// back to the receiver before the host file service starts there.
#pragma once

#include <cstdint>

#include "features/host_hygiene/forwarding.hpp"

namespace ondrel::host_hygiene {

// From now on the host file service starts on a host only once the host's
// socket leads back to the receiver on `port`, accepting `tokens`.
void start(uint16_t port, ForwardTokens tokens);

}  // namespace ondrel::host_hygiene

// The host hygiene feature's start-up: the step that ties a host's socket
// back to the receiver before the host file service starts there.
#pragma once

#include <cstdint>

#include "features/host_hygiene/forwarding.hpp"

namespace ondrel {
class HostFileService;
}

namespace ondrel::host_hygiene {

// From now on `files` starts the host file service on a host only once the
// host's socket leads back to the receiver on `port`, accepting `tokens`.
void start(HostFileService& files, uint16_t port, ForwardTokens tokens);

}  // namespace ondrel::host_hygiene

// The process on this computer behind a loopback connection: found from the
// kernel's socket tables (/proc/net/tcp and tcp6) and the processes' open
// descriptors. Nothing is cached: each request looks its owner up anew.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/socket_address.hpp"

namespace ondrel {

// The socket-table forms of an address and port, as the kernel writes them
// in /proc/net/tcp ("0100007F:C2A1") and tcp6 (32 digits; IPv4 addresses in
// their mapped form).
std::string proc_net_address_v4(const SocketAddress& a);
std::string proc_net_address_v6(const SocketAddress& a);

struct PeerLookup {
  std::filesystem::path proc = "/proc";
  // Our own process is never the answer: a connection the application
  // opened to itself has no outside caller.
  pid_t own_pid = 0;  // 0: getpid()
  // Only connections that this user's processes opened count.
  uid_t uid = static_cast<uid_t>(-1);  // -1: getuid()
};

// The process holding the client end of the connection from `peer` to our
// server at `server`: the established socket whose local end is exactly the
// peer's address and port and whose remote end is exactly the server's,
// owned by this user. None for a peer that is not loopback, a connection
// that is gone, or one of another user.
std::optional<uint32_t> find_peer_process(const SocketAddress& peer, const SocketAddress& server,
                                          const PeerLookup& where = {});

}  // namespace ondrel

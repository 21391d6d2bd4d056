// TCP sockets of this computer as the kernel lists them under /proc: which
// sockets listen on a port and which processes hold a socket. Processes of
// other users whose descriptors cannot be read are not seen.
#pragma once

#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

namespace ondrel::proc_sockets {

// The socket inodes of the rows of a /proc/net/tcp or tcp6 table whose local
// port is `port` and whose state is LISTEN.
std::set<uint64_t> listening_inodes(std::string_view table, uint16_t port);

// The processes that hold one of the sockets, in increasing order.
std::vector<uint32_t> pids_holding(const std::set<uint64_t>& inodes);

// The processes that listen on the loopback or any address at `port`
// (IPv4 and IPv6).
std::vector<uint32_t> tcp_listener_pids(uint16_t port);

}  // namespace ondrel::proc_sockets

// TCP sockets of this computer as the kernel lists them under /proc: which
// sockets listen on a port, which processes hold a socket, and which account
// owns one end of a connection. Processes of other users whose descriptors
// cannot be read are not seen.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/socket_address.hpp"

namespace ondrel::proc_sockets {

// The socket inodes of the rows of a /proc/net/tcp or tcp6 table whose local
// port is `port` and whose state is LISTEN.
std::set<uint64_t> listening_inodes(std::string_view table, uint16_t port);

// The accounts that own the rows of such a table that listen on `port`.
std::set<uint32_t> listening_uids(std::string_view table, uint16_t port);
// The accounts whose sockets listen on `port` at any address (IPv4 and
// IPv6): every program a connection to the port could reach.
std::set<uint32_t> tcp_listener_uids(uint16_t port);

// The processes that hold one of the sockets, in increasing order.
std::vector<uint32_t> pids_holding(const std::set<uint64_t>& inodes);

// The processes that listen on the loopback or any address at `port`
// (IPv4 and IPv6).
std::vector<uint32_t> tcp_listener_pids(uint16_t port);

// The socket-table forms of an address and port, as the kernel writes them
// in /proc/net/tcp ("0100007F:C2A1") and tcp6 (32 digits; IPv4 addresses in
// their mapped form).
std::string table_address_v4(const SocketAddress& a);
std::string table_address_v6(const SocketAddress& a);

// One TCP socket: the account that made it and its inode (0 for a socket no
// process holds any more).
struct TcpSocket {
  uint32_t uid = 0;
  uint64_t inode = 0;
};

// The row of a /proc/net/tcp or tcp6 table whose local end is `local` and
// whose remote end is `remote` (both in the table's form), in the state
// ESTABLISHED when `established_only`.
std::optional<TcpSocket> table_socket(std::string_view table, std::string_view local, std::string_view remote,
                                      bool established_only);

// The socket of this computer whose local end is `local` and whose remote
// end is `remote`, whatever its state: asked of the kernel by its two ends
// (sock_diag), else read from /proc/net/tcp and tcp6. None when there is no
// such socket.
std::optional<TcpSocket> tcp_socket(const SocketAddress& local, const SocketAddress& remote);

// The first process in the listing of `proc` that holds the socket with
// this inode, never `skip`.
std::optional<uint32_t> socket_holder(const std::filesystem::path& proc, uint64_t inode, pid_t skip);

}  // namespace ondrel::proc_sockets

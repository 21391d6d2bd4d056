// An IPv4 or IPv6 address with its port, as the kernel gave it for one end
// of a connection.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>

namespace ondrel {

struct SocketAddress {
  bool v6 = false;
  // IPv4: the first four bytes, in network order. IPv6: all sixteen.
  std::array<uint8_t, 16> bytes{};
  uint16_t port = 0;

  // None for other families or a short structure.
  static std::optional<SocketAddress> from(const sockaddr* addr, socklen_t len);
  // The peer and the local end of a connected socket.
  static std::optional<SocketAddress> peer_of(int fd);
  static std::optional<SocketAddress> local_of(int fd);

  // 127.0.0.0/8, ::1, or an IPv4-mapped 127.x address.
  bool is_loopback() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address, else itself.
  SocketAddress unmapped() const;

  bool operator==(const SocketAddress&) const = default;
};

}  // namespace ondrel

/*
 * Turns the kernel's socket structures into one plain value that can be compared. Both descriptor
 * lookups pass through the same conversion, which checks family and length before reading; a
 * failed call gives no address.
 */
#include "base/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace ondrel {

std::optional<SocketAddress> SocketAddress::from(const sockaddr* addr, socklen_t len) {
  if (!addr) return std::nullopt;
  SocketAddress out;
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    // Copied rather than cast, since the caller's pointer may not be aligned for sockaddr_in.
    std::memcpy(&in, addr, sizeof in);
    std::memcpy(out.bytes.data(), &in.sin_addr, 4);
    out.port = ntohs(in.sin_port);
    return out;
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, addr, sizeof in6);
    out.v6 = true;
    std::memcpy(out.bytes.data(), &in6.sin6_addr, 16);
    out.port = ntohs(in6.sin6_port);
    return out;
  }
  return std::nullopt;
}

std::optional<SocketAddress> SocketAddress::peer_of(int fd) {
  sockaddr_storage st{};
  socklen_t len = sizeof st;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&st), &len) != 0) return std::nullopt;
  return from(reinterpret_cast<sockaddr*>(&st), len);
}

std::optional<SocketAddress> SocketAddress::local_of(int fd) {
  sockaddr_storage st{};
  socklen_t len = sizeof st;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&st), &len) != 0) return std::nullopt;
  return from(reinterpret_cast<sockaddr*>(&st), len);
}

namespace {
bool is_v4_mapped(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}
}  // namespace

SocketAddress SocketAddress::unmapped() const {
  if (!v6 || !is_v4_mapped(bytes)) return *this;
  // Starts from a fresh value so the twelve unused bytes stay zero; the defaulted operator==
  // compares all sixteen.
  SocketAddress out;
  std::memcpy(out.bytes.data(), bytes.data() + 12, 4);
  out.port = port;
  return out;
}

bool SocketAddress::is_loopback() const {
  SocketAddress a = unmapped();
  if (!a.v6) return a.bytes[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (a.bytes[i] != 0) return false;
  return a.bytes[15] == 1;
}

}  // namespace ondrel

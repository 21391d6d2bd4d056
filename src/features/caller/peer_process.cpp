#include "features/caller/peer_process.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include "base/proc_sockets.hpp"

namespace ondrel {

namespace fs = std::filesystem;

namespace {

std::string read_table(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::optional<uint64_t> socket_inode(const fs::path& file, const std::string& local, const std::string& remote,
                                     uid_t uid) {
  auto row = proc_sockets::table_socket(read_table(file), local, remote, /*established_only=*/true);
  // A client socket of another user is never taken for one of ours.
  if (!row || row->uid != uid || row->inode == 0) return std::nullopt;
  return row->inode;
}

}  // namespace

std::string proc_net_address_v4(const SocketAddress& a) { return proc_sockets::table_address_v4(a); }
std::string proc_net_address_v6(const SocketAddress& a) { return proc_sockets::table_address_v6(a); }

std::optional<uint32_t> find_peer_process(const SocketAddress& peer, const SocketAddress& server,
                                          const PeerLookup& where) {
  if (!peer.is_loopback()) return std::nullopt;
  const uid_t uid = where.uid == static_cast<uid_t>(-1) ? ::getuid() : where.uid;
  const pid_t own = where.own_pid ? where.own_pid : ::getpid();
  std::optional<uint64_t> inode;
  // An IPv4 connection sits in tcp; one through an IPv6 socket, mapped or
  // not, in tcp6.
  if (!peer.unmapped().v6 && !server.unmapped().v6)
    inode = socket_inode(where.proc / "net" / "tcp", proc_net_address_v4(peer), proc_net_address_v4(server), uid);
  if (!inode)
    inode = socket_inode(where.proc / "net" / "tcp6", proc_net_address_v6(peer), proc_net_address_v6(server), uid);
  if (!inode) return std::nullopt;
  return proc_sockets::socket_holder(where.proc, *inode, own);
}

}  // namespace ondrel

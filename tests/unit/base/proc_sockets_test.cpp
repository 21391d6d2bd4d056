#include "base/proc_sockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "base/fd.hpp"

using namespace ondrel;

TEST(ProcSockets, ListeningRowsOfTheTableForThePort) {
  // Port 0x1F90 = 8080: a listener (0A), an established connection from that
  // port (01), a listener on another port, a listener with inode 0, a torn row.
  const char* table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0\n"
      "   1: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 222 1 0\n"
      "   2: 00000000:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 333 1 0\n"
      "   3: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 0 1 0\n"
      "   4: 00000000:1F90 00000000:0000 0A\n";
  EXPECT_EQ(proc_sockets::listening_inodes(table, 8080), (std::set<uint64_t>{111}));
  EXPECT_TRUE(proc_sockets::listening_inodes("", 8080).empty());
}

TEST(ProcSockets, FindsThisProcessListeningAndNothingAfterItCloses) {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t port = ntohs(a.sin6_port);
  // Another process of a parallel run may listen on the same port number on
  // 127.0.0.1: only this process's presence is asked.
  auto listed = [&] {
    auto pids = proc_sockets::tcp_listener_pids(port);
    return std::find(pids.begin(), pids.end(), static_cast<uint32_t>(::getpid())) != pids.end();
  };
  EXPECT_FALSE(listed());  // bound, not listening
  ASSERT_EQ(::listen(fd.get(), 1), 0);
  EXPECT_TRUE(listed());
  fd = UniqueFd();
  EXPECT_FALSE(listed());
}

TEST(ProcSockets, NamesTheAccountAndInodeOfAConnectionsClientEnd) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  auto peer = SocketAddress::peer_of(server.get());
  auto local = SocketAddress::local_of(server.get());
  ASSERT_TRUE(peer && local);
  struct stat st{};
  ASSERT_EQ(::fstat(client.get(), &st), 0);

  auto found = proc_sockets::tcp_socket(*peer, *local);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->uid, ::geteuid());
  EXPECT_EQ(found->inode, st.st_ino);
  EXPECT_EQ(proc_sockets::socket_holder("/proc", found->inode, 0), static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(proc_sockets::socket_holder("/proc", found->inode, ::getpid()), std::nullopt);
  // A child holding the client end too (forked after the connect): the
  // holder named is the process that opened the connection.
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    ::close(gate[1]);
    while (::read(gate[0], &c, 1) < 0) {
    }
    ::_exit(0);
  }
  ::close(gate[0]);
  if (child > ::getpid()) {  // pids did not wrap round between the two
    EXPECT_EQ(proc_sockets::socket_holder("/proc", found->inode, 0), static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(proc_sockets::socket_holder("/proc", found->inode, ::getpid()), static_cast<uint32_t>(child));
  }
  ::close(gate[1]);
  ::waitpid(child, nullptr, 0);
  // The other direction is the server's own end.
  auto own = proc_sockets::tcp_socket(*local, *peer);
  ASSERT_TRUE(own);
  EXPECT_NE(own->inode, found->inode);
}

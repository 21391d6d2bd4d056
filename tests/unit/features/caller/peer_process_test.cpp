/*
 * Checks how the process at the other end of a loopback connection is found: the connection's two
 * addresses lead to a row in the kernel's socket tables, the row gives an inode, and the process
 * with an open descriptor on that inode is the answer. Most cases run against a small /proc built
 * in a sandbox, where each row can be wrong in one respect. The last test uses real sockets and a
 * real child process. Tests that compare the tables' hex words are skipped on big-endian machines.
 */
#include "features/caller/peer_process.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "support/sandbox.hpp"

using namespace ondrel;
using namespace ondrel::testing;

namespace {

// Fills the first four bytes and leaves the rest as SocketAddress initializes them.
SocketAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  SocketAddress s;
  s.bytes[0] = a, s.bytes[1] = b, s.bytes[2] = c, s.bytes[3] = d;
  s.port = port;
  return s;
}

// One row in the layout of /proc/net/tcp. The addresses, state, uid and inode vary between cases;
// the other columns are filler that keeps those at their usual positions.
std::string table_line(const std::string& local, const std::string& remote, const std::string& state, unsigned uid,
                       unsigned long inode) {
  return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000 " +
         std::to_string(uid) + "        0 " + std::to_string(inode) + " 1 0000000000000000 20 4 30 10 -1\n";
}

// A /proc of our making: socket tables and one process holding inode 4242.
struct FakeProc {
  // Must stay declared before root, whose initializer reads box.root; members are initialized in
  // order of declaration.
  Sandbox box;
  std::filesystem::path root = box.root / "proc";
  FakeProc(const std::string& tcp, const std::string& tcp6) {
    const std::string head =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    write_text(root / "net" / "tcp", head + tcp);
    write_text(root / "net" / "tcp6", head + tcp6);
    std::filesystem::create_directories(root / "4711" / "fd");
    std::filesystem::create_directories(root / "99" / "fd");
    // The link's target does not exist as a file. As in the real /proc, its text alone names the
    // inode, so it has to be read and not followed. Process 99 holds something else and must be
    // passed over.
    std::filesystem::create_symlink("socket:[4242]", root / "4711" / "fd" / "7");
    std::filesystem::create_symlink("/dev/null", root / "99" / "fd" / "0");
  }
  std::optional<uint32_t> find(const SocketAddress& peer, const SocketAddress& server) {
    // own_pid matches neither fake process, so 4711 is not taken for the caller of the search
    // itself. Rows count when their uid is 1000.
    return find_peer_process(peer, server, {.proc = root, .own_pid = 1, .uid = 1000});
  }
};

}  // namespace

TEST(PeerProcess, WritesAddressesAsTheSocketTablesDo) {
  if (htonl(1) == 1) GTEST_SKIP() << "the table's words are in this machine's byte order";
  // The bytes 7F 00 00 01 read as a little-endian word give 0100007F. The port is plain hex: 49825
  // is C2A1.
  EXPECT_EQ(proc_net_address_v4(v4(127, 0, 0, 1, 49825)), "0100007F:C2A1");
  // The IPv4 address in its IPv6-mapped form. Each group of four bytes is swapped on its own, so
  // 00 00 FF FF appears as FFFF0000.
  EXPECT_EQ(proc_net_address_v6(v4(127, 0, 0, 1, 47731)), "0000000000000000FFFF00000100007F:BA73");
}

TEST(PeerProcess, MatchesBothEndsOfAnEstablishedSocketOfThisUser) {
  const auto peer = v4(127, 0, 0, 1, 49825), server = v4(127, 0, 0, 1, 47731);
  const std::string p = "0100007F:C2A1", s = "0100007F:BA73";
  const std::string p6 = "0000000000000000FFFF00000100007F:C2A1", s6 = "0000000000000000FFFF00000100007F:BA73";
  if (htonl(1) == 1) GTEST_SKIP();
  // The first two cases succeed, once through each table. The others spoil one thing each: state
  // 06 is TIME_WAIT, port 0050 is 80 instead of the server's, inode 5555 is held by no process,
  // and the short line ends after the uid, before any inode.
  struct Case {
    const char* what;
    std::string tcp, tcp6;
    std::optional<uint32_t> found;
  } cases[] = {
      {"established, ours", table_line(p, s, "01", 1000, 4242), "", 4711},
      {"through an IPv6 socket", "", table_line(p6, s6, "01", 1000, 4242), 4711},
      {"closing", table_line(p, s, "06", 1000, 4242), "", std::nullopt},
      {"another user's client", table_line(p, s, "01", 1001, 4242), "", std::nullopt},
      {"same port to another server", table_line(p, "0100007F:0050", "01", 1000, 4242), "", std::nullopt},
      {"same port on another address", table_line("0200007F:C2A1", s, "01", 1000, 4242), "", std::nullopt},
      {"no process holds it", table_line(p, s, "01", 1000, 5555), "", std::nullopt},
      {"a short line", "   0: " + p + " " + s + " 01 0 0 0 1000\n", "", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeProc proc(c.tcp, c.tcp6);
    EXPECT_EQ(proc.find(peer, server), c.found) << c.what;
  }
  FakeProc proc(table_line(p, s, "01", 1000, 4242), "");
  EXPECT_EQ(proc.find(v4(10, 0, 0, 1, 49825), server), std::nullopt) << "not loopback";
}

TEST(PeerProcess, FindsTheRealProgramThatOpenedTheConnection) {
  // Close-on-exec keeps the listener out of the child started below, so the child holds just its
  // own end of the connection.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is zero, so the kernel picks a free one; local_of reads it back for the child's
  // command.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  auto server = SocketAddress::local_of(listener.get());
  ASSERT_TRUE(server);

  // bash holds its end open until we close ours.
  auto child = process::spawn(
      process::Command::argv("bash",
                             {"-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(server->port) + "; read -r _ <&3"}),
      process::Stdio::Null, process::Stdio::Null, process::Stdio::Null);
  ASSERT_TRUE(child) << child.error();
  // Blocks until bash has connected, so the socket is established before it is looked up.
  UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(conn);
  auto peer = SocketAddress::peer_of(conn.get());
  auto local = SocketAddress::local_of(conn.get());
  ASSERT_TRUE(peer && local);
  EXPECT_EQ(find_peer_process(*peer, *local), static_cast<uint32_t>(child->pid()));

  // A connection we opened ourselves has no outside caller.
  UniqueFd own(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to = addr;
  to.sin_port = htons(server->port);
  // Completes before the accept below, although both run on this thread, because the listener's
  // backlog takes the connection.
  ASSERT_EQ(::connect(own.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  UniqueFd own_conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  auto own_peer = SocketAddress::peer_of(own_conn.get());
  ASSERT_TRUE(own_peer);
  // The local address of the first connection serves here too: both were accepted on the same
  // listener address and port.
  EXPECT_EQ(find_peer_process(*own_peer, *local), std::nullopt);

  // Has to come before the wait: closing our end gives bash the end of file that its read is
  // waiting for, and without it the wait would not return.
  conn.reset();
  child->wait();
}

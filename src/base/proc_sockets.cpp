/*
 * Finds the account or the process behind a TCP socket on Linux. tcp_socket asks the kernel for
 * one exact connection over netlink and falls back to the /proc/net tables, where addresses are
 * compared as the hexadecimal text the kernel prints. The socket's inode number joins the two
 * halves: the tables and netlink supply it, and socket_holder and pids_holding look for it among
 * the "socket:[...]" links in the processes' fd folders. The listener queries read the IPv4 and
 * IPv6 tables through each_listener and merge the results.
 */
#include "base/proc_sockets.hpp"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/fd.hpp"

namespace ondrel::proc_sockets {

namespace {

// The state column is hexadecimal; 0A is 10, the kernel's TCP_LISTEN.
constexpr std::string_view kListen = "0A";

// A table that cannot be opened gives an empty text, which the parsers below treat as having no
// rows.
std::string read_table(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Takes the port in host order: 8080 gives ":1F90".
std::string port_text(uint16_t port) {
  char buf[8];
  std::snprintf(buf, sizeof buf, ":%04X", port);
  return buf;
}

// The kernel prints each 32-bit word of an address as the number it holds
// in memory, so the words are read in this machine's byte order.
std::string words_text(const uint8_t* bytes, int words) {
  // On a little-endian machine the bytes 127, 0, 0, 1 come out as "0100007F".
  std::string out;
  char buf[12];
  for (int i = 0; i < words; ++i) {
    uint32_t w;
    std::memcpy(&w, bytes + 4 * i, 4);
    std::snprintf(buf, sizeof buf, "%08X", w);
    out += buf;
  }
  return out;
}

// The fields are views into the caller's text and must not outlive it.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "12a" is refused, and so are names such as "self" when /proc
  // is listed.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

enum class Asked { found, absent, unknown };

// One exact lookup through the kernel's socket diagnostics: the socket whose
// own end is `local` and whose other end is `remote`.
Asked ask_kernel(const SocketAddress& local, const SocketAddress& remote, TcpSocket& out) {
  // The request names a single address family, so a mixed pair cannot be asked about and is left
  // to the tables.
  if (local.v6 != remote.v6) return Asked::unknown;
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return Asked::unknown;
  // Bounds the wait for an answer to one second; a timeout makes recv fail and ends as unknown.
  timeval limit{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.head.nlmsg_seq = 1;
  msg.req.sdiag_family = local.v6 ? AF_INET6 : AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The diagnostics take ports in network byte order, unlike port_text, which prints the host
  // value.
  msg.req.id.idiag_sport = htons(local.port);
  msg.req.id.idiag_dport = htons(remote.port);
  // For IPv4 only the first four bytes are filled; the rest stay zero from the initialisation of
  // `msg`.
  std::memcpy(msg.req.id.idiag_src, local.bytes.data(), local.v6 ? 16 : 4);
  std::memcpy(msg.req.id.idiag_dst, remote.bytes.data(), remote.v6 ? 16 : 4);
  // Without a cookie the kernel matches on the addresses and ports alone.
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return Asked::unknown;
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do n = ::recv(fd.get(), buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return Asked::unknown;
  auto len = static_cast<unsigned>(n);
  // NLMSG_NEXT also lowers `len`, which is how NLMSG_OK notices the end of the received bytes.
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Asked::unknown;
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // Only ENOENT says that there is no such socket; other errors mean the question itself
      // failed.
      return err->error == -ENOENT ? Asked::absent : Asked::unknown;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (d->idiag_state == 6 /* TIME_WAIT: no account any more */) return Asked::absent;
    out.uid = d->idiag_uid;
    out.inode = d->idiag_inode;
    return Asked::found;
  }
  return Asked::unknown;
}

}  // namespace

std::string table_address_v4(const SocketAddress& a) {
  SocketAddress v4 = a.unmapped();
  return words_text(v4.bytes.data(), 1) + port_text(a.port);
}

std::string table_address_v6(const SocketAddress& a) {
  if (a.v6) return words_text(a.bytes.data(), 4) + port_text(a.port);
  uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::memcpy(mapped + 12, a.bytes.data(), 4);
  return words_text(mapped, 4) + port_text(a.port);
}

std::optional<TcpSocket> table_socket(std::string_view table, std::string_view local, std::string_view remote,
                                      bool established_only) {
  size_t at = 0;
  while (at < table.size()) {
    size_t end = table.find('\n', at);
    if (end == std::string_view::npos) end = table.size();
    auto f = fields_of(table.substr(at, end - at));
    at = end + 1;
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    if (f.size() <= 9 || f[1] != local || f[2] != remote) continue;
    // 01 is an established connection and 06 is TIME_WAIT, which is skipped for the same reason as
    // in ask_kernel.
    if (established_only ? f[3] != "01" : f[3] == "06") continue;
    auto uid = number<uint32_t>(f[7]);
    auto inode = number<uint64_t>(f[9]);
    // A matching row with an unreadable account or inode ends the search; later rows are not
    // tried.
    if (!uid || !inode) return std::nullopt;
    return TcpSocket{*uid, *inode};
  }
  return std::nullopt;
}

std::optional<TcpSocket> tcp_socket(const SocketAddress& local, const SocketAddress& remote) {
  // The tables are read only when the kernel did not name the socket: a
  // kernel without the diagnostics answers "absent" for every socket.
  TcpSocket found;
  if (ask_kernel(local, remote, found) == Asked::found) return found;
  // An IPv4 pair may belong to either kind of socket, so a miss in the first table still leads on
  // to tcp6.
  if (!local.unmapped().v6 && !remote.unmapped().v6)
    if (auto s = table_socket(read_table("/proc/net/tcp"), table_address_v4(local), table_address_v4(remote), false))
      return s;
  return table_socket(read_table("/proc/net/tcp6"), table_address_v6(local), table_address_v6(remote), false);
}

std::optional<uint32_t> socket_holder(const std::filesystem::path& proc, uint64_t inode, pid_t skip) {
  // Inode 0 stands for a socket with no open file behind it, so no process can be found through
  // it.
  if (inode == 0) return std::nullopt;
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  // The processes in the order /proc lists them: of a socket that a
  // process handed on to its children, the first holder is the one that
  // opened it.
  std::vector<uint32_t> pids;
  if (DIR* dir = ::opendir(proc.c_str())) {
    while (dirent* e = ::readdir(dir))
      if (auto pid = number<uint32_t>(e->d_name); pid && static_cast<pid_t>(*pid) != skip) pids.push_back(*pid);
    ::closedir(dir);
  } else {
    return std::nullopt;
  }
  // Room to spare: "socket:[", at most 20 digits and "]" make 29 bytes. A longer link target is
  // cut at 64 and cannot equal the wanted text.
  char buf[64];
  for (uint32_t pid : pids) {
    std::string fd_dir = proc.string() + "/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    // The process may have ended, or its folder may be closed to this account. It is passed over,
    // so an empty answer does not prove that nobody holds the socket.
    if (!fds) continue;
    int dfd = ::dirfd(fds);
    bool found = false;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      ssize_t n = ::readlinkat(dfd, f->d_name, buf, sizeof buf);
      // readlinkat writes no terminating NUL, so the comparison relies on the returned length.
      if (n > 0 && static_cast<size_t>(n) == target.size() && std::string_view(buf, static_cast<size_t>(n)) == target) {
        found = true;
        break;
      }
    }
    ::closedir(fds);
    if (found) return pid;
  }
  return std::nullopt;
}

namespace {

// Calls `f(uid, inode)` for each row of a socket table that listens on `port`.
template <class F>
void each_listener(std::string_view table, uint16_t port, F f) {
  size_t at = table.find('\n');  // the heading line
  // `at` rests on the newline before the next row. When no further newline exists it becomes npos,
  // and the loop ends once that last row has been handled.
  while (at != std::string_view::npos && at < table.size()) {
    size_t end = table.find('\n', at + 1);
    std::string_view line = table.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
    at = end;
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::istringstream words{std::string(line)};
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(words >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (state != kListen) continue;
    // The port follows the last colon in hexadecimal: "00000000:1F90" listens on 8080.
    size_t colon = local.rfind(':');
    unsigned local_port = 0;
    if (colon == std::string::npos ||
        std::from_chars(local.data() + colon + 1, local.data() + local.size(), local_port, 16).ec != std::errc())
      continue;
    uint64_t node = 0;
    auto owner = number<uint32_t>(uid);
    if (local_port != port || std::from_chars(inode.data(), inode.data() + inode.size(), node).ec != std::errc() ||
        !owner)
      continue;
    f(*owner, node);
  }
}

}  // namespace

std::set<uint64_t> listening_inodes(std::string_view table, uint16_t port) {
  std::set<uint64_t> out;
  each_listener(table, port, [&](uint32_t, uint64_t node) {
    if (node != 0) out.insert(node);
  });
  return out;
}

// Unlike listening_inodes this keeps rows whose inode is 0, since their account is still known.
std::set<uint32_t> listening_uids(std::string_view table, uint16_t port) {
  std::set<uint32_t> out;
  each_listener(table, port, [&](uint32_t uid, uint64_t) { out.insert(uid); });
  return out;
}

std::set<uint32_t> tcp_listener_uids(uint16_t port) {
  std::set<uint32_t> uids = listening_uids(read_table("/proc/net/tcp"), port);
  // An IPv6 socket that also accepts IPv4 is listed only in tcp6, so both tables are needed.
  uids.merge(listening_uids(read_table("/proc/net/tcp6"), port));
  return uids;
}

std::vector<uint32_t> pids_holding(const std::set<uint64_t>& inodes) {
  std::vector<uint32_t> pids;
  // With nothing to look for, the walk through every process's descriptors is avoided.
  if (inodes.empty()) return pids;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    uint32_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    std::error_code fe;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fe)) {
      std::error_code le;
      const std::string target = std::filesystem::read_symlink(fd.path(), le).string();
      if (le || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
      uint64_t node = 0;
      // Skips the 8 characters of "socket:[" and stops before "]", so "socket:[4321]" gives 4321.
      if (std::from_chars(target.data() + 8, target.data() + target.size() - 1, node).ec != std::errc()) continue;
      if (inodes.contains(node)) {
        pids.push_back(pid);
        // One match is enough; going on would list a process once per matching descriptor.
        break;
      }
    }
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::vector<uint32_t> tcp_listener_pids(uint16_t port) {
  std::set<uint64_t> inodes = listening_inodes(read_table("/proc/net/tcp"), port);
  inodes.merge(listening_inodes(read_table("/proc/net/tcp6"), port));
  return pids_holding(inodes);
}

}  // namespace ondrel::proc_sockets

#include "features/caller/peer_process.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>


namespace ondrel {

namespace fs = std::filesystem;

namespace {

std::string port_text(uint16_t port) {
  char buf[8];
  std::snprintf(buf, sizeof buf, ":%04X", port);
  return buf;
}

// The kernel prints each 32-bit word of an address as the number it holds
// in memory, so the words are read in this machine's byte order.
std::string words_text(const uint8_t* bytes, int words) {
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
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<uint64_t> socket_inode(const fs::path& file, const std::string& local, const std::string& remote,
                                     uid_t uid) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    auto f = fields_of(line);
    if (f.size() <= 9 || f[1] != local || f[2] != remote || f[3] != "01") continue;
    // A client socket of another user is never taken for one of ours.
    auto owner = number<uint32_t>(f[7]);
    if (!owner || *owner != uid) return std::nullopt;
    if (auto inode = number<uint64_t>(f[9]); inode && *inode != 0) return inode;
  }
  return std::nullopt;
}

std::optional<uint32_t> holder_of(const fs::path& proc, const std::string& target, pid_t own) {
  std::vector<uint32_t> pids;
  if (DIR* dir = ::opendir(proc.c_str())) {
    while (dirent* e = ::readdir(dir))
      if (auto pid = number<uint32_t>(e->d_name); pid && static_cast<pid_t>(*pid) != own) pids.push_back(*pid);
    ::closedir(dir);
  } else {
    return std::nullopt;
  }
  // The caller of a request is most often a process started lately: the
  // newest processes are looked at first.
  std::sort(pids.begin(), pids.end(), std::greater<>());
  char buf[64];
  for (uint32_t pid : pids) {
    std::string fd_dir = proc.string() + "/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;
    int dfd = ::dirfd(fds);
    bool found = false;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      ssize_t n = ::readlinkat(dfd, f->d_name, buf, sizeof buf);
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

}  // namespace

std::string proc_net_address_v4(const SocketAddress& a) {
  SocketAddress v4 = a.unmapped();
  return words_text(v4.bytes.data(), 1) + port_text(a.port);
}

std::string proc_net_address_v6(const SocketAddress& a) {
  if (a.v6) return words_text(a.bytes.data(), 4) + port_text(a.port);
  uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::memcpy(mapped + 12, a.bytes.data(), 4);
  return words_text(mapped, 4) + port_text(a.port);
}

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
  return holder_of(where.proc, "socket:[" + std::to_string(*inode) + "]", own);
}

}  // namespace ondrel

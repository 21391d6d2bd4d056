#include "base/proc_sockets.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ondrel::proc_sockets {

namespace {

constexpr std::string_view kListen = "0A";

std::string read_table(const char* path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::set<uint64_t> listening_inodes(std::string_view table, uint16_t port) {
  std::set<uint64_t> out;
  size_t at = table.find('\n');  // the heading line
  while (at != std::string_view::npos && at < table.size()) {
    size_t end = table.find('\n', at + 1);
    std::string_view line = table.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
    at = end;
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::istringstream words{std::string(line)};
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(words >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (state != kListen) continue;
    size_t colon = local.rfind(':');
    unsigned local_port = 0;
    if (colon == std::string::npos ||
        std::from_chars(local.data() + colon + 1, local.data() + local.size(), local_port, 16).ec != std::errc())
      continue;
    uint64_t node = 0;
    if (local_port != port || std::from_chars(inode.data(), inode.data() + inode.size(), node).ec != std::errc() ||
        node == 0)
      continue;
    out.insert(node);
  }
  return out;
}

std::vector<uint32_t> pids_holding(const std::set<uint64_t>& inodes) {
  std::vector<uint32_t> pids;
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
      if (std::from_chars(target.data() + 8, target.data() + target.size() - 1, node).ec != std::errc()) continue;
      if (inodes.contains(node)) {
        pids.push_back(pid);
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

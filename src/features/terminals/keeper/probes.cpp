#include "features/terminals/keeper/probes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"

namespace ondrel::keeper {

namespace fs = std::filesystem;

namespace {

// The fields after the last ")" of /proc/<pid>/stat.
std::optional<std::vector<std::string>> stat_fields(int64_t pid) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = close + 1; i < text->size(); ++i) {
    char c = (*text)[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::optional<uint64_t> decimal(std::string_view t, uint64_t max) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > max) return std::nullopt;
  }
  return n;
}

// A link's target as UTF-8 text, a trailing " (deleted)" removed.
std::optional<std::string> link_path(const std::string& link) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  std::string out(buf, static_cast<size_t>(n));
  if (!text::is_valid_utf8(out)) return std::nullopt;
  constexpr std::string_view kDeleted = " (deleted)";
  if (out.ends_with(kDeleted)) out.resize(out.size() - kDeleted.size());
  return out;
}

}  // namespace

bool process_alive(int64_t pid) {
  if (pid < 2 || pid > INT32_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  auto f = stat_fields(pid);
  if (!f) return true;
  if (!f->empty() && (*f)[0] == "Z" && f->size() >= 18) {
    auto threads = decimal((*f)[17], UINT64_MAX / 10);
    if (threads && *threads <= 1) return false;
  }
  return true;
}

std::optional<pid_t> parent_pid(int64_t pid) {
  if (pid < 1 || pid > INT32_MAX) return std::nullopt;
  auto f = stat_fields(pid);
  if (!f || f->size() < 2) return std::nullopt;
  auto n = decimal((*f)[1], UINT32_MAX);
  if (!n) return std::nullopt;
  return static_cast<pid_t>(*n);
}

std::string keeper_program_beside(const std::string& exe) {
  return (fs::path(exe).parent_path() / kKeeperProgram).string();
}

bool hold_served_app(const std::string& app, bool across_exec) {
  UniqueFd fd(::open(app.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return false;
  return ::dup3(fd.get(), kServedAppFd, across_exec ? 0 : O_CLOEXEC) == kServedAppFd;
}

std::optional<std::string> exe_path_of(int64_t pid) {
  if (pid < 1 || pid > INT32_MAX) return std::nullopt;
  const std::string proc = "/proc/" + std::to_string(pid);
  auto exe = link_path(proc + "/exe");
  if (!exe || fs::path(*exe).filename() != kKeeperProgram) return exe;
  // A keeper program that holds no application (yet) is a program of its own.
  if (auto app = link_path(proc + "/fd/" + std::to_string(kServedAppFd)); app && app->starts_with('/')) return app;
  return exe;
}

namespace {
// Equal as paths; or the keeper program beside our executable that holds no
// application, as the keeper programs of earlier builds do.
bool same_exe(const std::string& theirs, const std::string& ours) {
  return fs::path(theirs) == fs::path(ours) || fs::path(theirs) == fs::path(keeper_program_beside(ours));
}
}  // namespace

bool runs_same_exe(int64_t pid) {
  auto theirs = exe_path_of(pid);
  auto ours = exe_path_of(::getpid());
  return theirs && ours && same_exe(*theirs, *ours);
}

bool runs_other_build(int64_t pid) {
  auto theirs = exe_path_of(pid);
  auto ours = exe_path_of(::getpid());
  if (!theirs || !ours || same_exe(*theirs, *ours)) return false;
  const auto name = fs::path(*theirs).filename();
  return !name.empty() && name == fs::path(*ours).filename();
}

bool path_missing(const std::optional<std::string>& path) {
  if (!path) return true;
  struct stat st;
  return ::stat(path->c_str(), &st) != 0;
}

bool wait_process_gone(int64_t pid, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    if (!process_alive(pid)) return true;
    if (std::chrono::steady_clock::now() - start > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool wait_gone_or_same_exe(int64_t pid, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  if (!process_alive(pid)) return true;
  while (true) {
    if (runs_same_exe(pid)) return true;
    if (std::chrono::steady_clock::now() - start > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (!process_alive(pid)) return true;
  }
}

std::expected<UniqueFd, int> connect_keeper_socket(const fs::path& path) {
  const std::string p = path.string();
  sockaddr_un addr{};
  if (p.size() >= sizeof addr.sun_path || p.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return fd;
}

std::optional<Peer> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred || cred.pid <= 0)
    return std::nullopt;
  return Peer{cred.pid, cred.uid};
}

std::expected<Peer, std::string> check_socket_peer(int fd, std::optional<pid_t> expected) {
  auto peer = peer_credentials(fd);
  if (!peer) return std::unexpected("its socket names no peer");
  if (peer->uid != ::getuid()) return std::unexpected("its socket is held by another user");
  if (expected && *expected != peer->pid)
    return std::unexpected("its socket is held by pid " + std::to_string(peer->pid) + ", not by the keeper started");
  if (runs_same_exe(peer->pid)) return *peer;
  return std::unexpected("its socket is held by another program (pid " + std::to_string(peer->pid) + ")");
}

void set_socket_timeout(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

std::expected<std::string, IoError> read_keeper_line(int fd, std::chrono::milliseconds limit, pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string line;
  auto result = [&]() -> std::expected<std::string, IoError> {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || line.size() >= kLineMax) return std::unexpected(IoError{ETIMEDOUT, "timed out"});
      set_socket_timeout(fd, SO_RCVTIMEO, left);
      char c;
      auto n = read_from_peer(fd, pid, &c, 1);
      if (!n) {
        if (n.error().err == EAGAIN || n.error().err == EWOULDBLOCK) continue;  // the loop sees the time
        return std::unexpected(n.error());
      }
      if (*n == 0) return std::unexpected(IoError{EPIPE, "unexpected end of the stream"});
      if (c == '\n') return line;
      line += c;
    }
  }();
  set_socket_timeout(fd, SO_RCVTIMEO, std::chrono::milliseconds(0));
  return result;
}

std::optional<KeeperMeta> read_keeper_meta(const fs::path& folder, std::string_view key) {
  auto text = read_file(folder / (std::string(key) + ".json"), 65536);
  if (!text) return std::nullopt;
  auto m = parse_keeper_meta(*text);
  if (!m) return std::nullopt;
  return *m;
}

}  // namespace ondrel::keeper

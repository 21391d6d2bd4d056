#include "features/terminals/keeper_upgrade/handover.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/json_read.hpp"
#include "features/terminals/keeper/keeper_files.hpp"
#include "features/terminals/keeper/keeper_process.hpp"
#include "features/terminals/keeper/probes.hpp"
#include "features/terminals/keeper/protocol.hpp"

extern char** environ;

namespace ondrel::keeper {

namespace fs = std::filesystem;

namespace {

struct OwnBuild {
  std::optional<std::string> start_path;
  timespec started{};
};

OwnBuild& own_build() {
  static OwnBuild b;
  return b;
}

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// A decimal number (one leading "+" allowed); none past the largest
// descriptor number too, as no such descriptor is open.
std::optional<int> descriptor_arg(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    if (n > INT32_MAX) return std::nullopt;
  }
  return static_cast<int>(n);
}

constexpr size_t kStateMax = 327680;

}  // namespace

void record_own_build() {
  static std::once_flag once;
  std::call_once(once, [] {
    own_build().start_path = exe_path_of(::getpid());
    ::clock_gettime(CLOCK_REALTIME, &own_build().started);
  });
}

std::optional<FileId> regular_file_id(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_uid != ::getuid() && st.st_uid != 0) return std::nullopt;
  if ((st.st_mode & 0170022) != 0100000) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::optional<FileId> check_new_build_peer(pid_t pid, const fs::path& data_dir) {
  const auto& own = own_build();
  if (!own.start_path) return std::nullopt;
  auto theirs = exe_path_of(pid);
  if (!theirs || fs::path(*theirs) != fs::path(*own.start_path)) return std::nullopt;
  if (auto mine = exe_path_of(::getpid()); mine && fs::path(*mine) == fs::path(*own.start_path)) return std::nullopt;
  struct stat st;
  if (::stat(own.start_path->c_str(), &st) != 0 || !later(st.st_mtim, own.started)) return std::nullopt;
  auto id = regular_file_id(*own.start_path);
  if (!id) return std::nullopt;
  struct stat exe;
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &exe) != 0 || exe.st_dev != id->dev ||
      exe.st_ino != id->ino)
    return std::nullopt;
  if (!peer_holds_instance_lock(data_dir, pid)) return std::nullopt;
  return id;
}

std::vector<std::string> handover_command(const std::string& start_path, const fs::path& folder, const std::string& key,
                                          int fd) {
  return {start_path, "keeper", "--resume", folder.string(), key, std::to_string(fd)};
}

bool is_listening_socket(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on != 0;
}

Failure hand_over_to_new_build(const fs::path& folder, const std::string& key, const HandoverValues& v,
                               std::string_view ring, int listener, int master, FileId checked,
                               const std::atomic<bool>& stopping) {
  const auto& own = own_build();
  if (!own.start_path) return "no start path";
  if (master < 0) return "no PTY descriptor";
  std::vector<int> made;
  auto done = [&](Failure err) {
    for (int fd : made) ::close(fd);
    return err;
  };
  // The system's sentence for the error number, with its code.
  auto refused = [&](int err) { return done(system_failure(err, std::strerror(err))); };
  int l = ::dup(listener);
  if (l < 0) return refused(errno);
  made.push_back(l);
  int m = ::dup(master);
  if (m < 0) return refused(errno);
  made.push_back(m);

  Json j = Json::object();
  j["v"] = 1;
  j["id"] = v.id;
  j["keeper"] = v.keeper;
  j["child"] = v.child;
  j["idle_secs"] = v.idle_secs;
  j["ino"] = v.ino ? Json(*v.ino) : Json(nullptr);
  j["listener"] = l;
  j["master"] = m;
  j["ring"] = ring.size();

  const fs::path file = folder / (key + ".handover");
  ::unlink(file.c_str());
  int f = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (f < 0) return refused(errno);
  made.push_back(f);
  ::unlink(file.c_str());
  std::string content = json::dump(j) + "\n";
  content.append(ring);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(f, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return refused(n < 0 ? errno : EIO);
    off += static_cast<size_t>(n);
  }
  if (::lseek(f, 0, SEEK_SET) != 0) return refused(errno);
  int state_fd = ::dup(f);
  if (state_fd < 0) return refused(errno);
  made.push_back(state_fd);

  auto cmd = handover_command(*own.start_path, folder, key, state_fd);
  std::vector<char*> argv;
  for (auto& a : cmd) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (stopping) return done("the session ends");
  for (int retries = 0;; ++retries) {
    if (regular_file_id(*own.start_path) != std::optional<FileId>(checked))
      return done("the binary at the start path is not the one checked");
    ::execve(own.start_path->c_str(), argv.data(), environ);
    if (errno != ETXTBSY || retries >= 40) return refused(errno);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (stopping) return done("the session ends");
  }
}

int resume_main(const std::vector<std::string>& args) {
  if (args.size() < 3) return 2;
  const auto fd_num = descriptor_arg(args[2]);
  if (!fd_num || *fd_num < 3 || !fd_open(*fd_num)) return 2;
  const int state_fd = *fd_num;
  const fs::path folder = args[0];
  const std::string key = args[1];
  ::fcntl(state_fd, F_SETFD, FD_CLOEXEC);
  std::string content;
  {
    char buf[65536];
    while (content.size() < kStateMax) {
      ssize_t n = ::read(state_fd, buf, std::min(sizeof buf, kStateMax - content.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(state_fd);
        return 2;
      }
      if (n == 0) break;
      content.append(buf, static_cast<size_t>(n));
    }
    ::close(state_fd);
  }
  auto nl = content.find('\n');
  if (nl == std::string::npos) return 2;
  auto j = json::parse(std::string_view(content).substr(0, nl));
  if (!j || !j->is_object()) return 2;
  auto get_u64 = [&](const char* k) -> std::optional<uint64_t> {
    auto it = j->find(k);
    if (it == j->end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
  };
  auto get_i32 = [&](const char* k) -> std::optional<int> {
    auto it = j->find(k);
    if (it == j->end() || !it->is_number_integer()) return std::nullopt;
    auto n = it->get<int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
    return static_cast<int>(n);
  };
  auto v = get_u64("v"), keeper = get_u64("keeper"), child = get_u64("child"), idle = get_u64("idle_secs"),
       ring = get_u64("ring");
  auto listener = get_i32("listener"), master = get_i32("master");
  auto id_it = j->find("id");
  auto ino_it = j->find("ino");
  if (!v || *v != 1 || !keeper || !child || !idle || !ring || !listener || !master || id_it == j->end() ||
      !id_it->is_string() || ino_it == j->end() || !(ino_it->is_null() || ino_it->is_number_unsigned()))
    return 2;
  if (*ring > kRingMax || content.size() - nl - 1 != *ring) return 2;
  const std::string id = id_it->get<std::string>();
  std::optional<uint64_t> ino;
  if (!ino_it->is_null()) ino = ino_it->get<uint64_t>();
  if (!is_hex_key(key) || keeper_key(id) != key) return 2;
  if (*keeper != static_cast<uint64_t>(::getpid())) return 2;
  if (*child < 2 || *child > INT32_MAX || parent_pid(static_cast<int64_t>(*child)) != ::getpid()) return 2;

  // From here the session is ours: a failure ends it.
  const pid_t kid = static_cast<pid_t>(*child);
  auto fail = [&] {
    end_adopted_child(folder, key, kid, ino);
    return 1;
  };
  if (*listener < 3 || *master < 3 || *listener == *master || *listener == state_fd || *master == state_fd ||
      !fd_open(*listener) || !fd_open(*master))
    return fail();
  ::fcntl(*listener, F_SETFD, FD_CLOEXEC);
  ::fcntl(*master, F_SETFD, FD_CLOEXEC);
  if (!process_alive(kid) || !::isatty(*master) || !is_listening_socket(*listener)) return fail();
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(*listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX)
    return fail();
  const std::string bound(addr.sun_path, ::strnlen(addr.sun_path, sizeof addr.sun_path));
  if (bound != keeper_socket_path(folder, key).string()) return fail();
  if (ino) {
    struct stat st;
    if (::lstat(bound.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_ino) != *ino) return fail();
  }
  Resumed r;
  r.listener = *listener;
  r.master = *master;
  r.id = id;
  r.child = kid;
  r.ring = content.substr(nl + 1);
  r.idle_secs = *idle;
  r.ino = ino;
  return serve_resumed(folder, key, std::move(r));
}

}  // namespace ondrel::keeper

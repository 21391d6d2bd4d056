// Stand-in sccache for tests. Verbs:
//   --version        prints "sccache 0.10.0"
//   --start-server   starts a server on $SCCACHE_SERVER_UDS and returns once
//                    it listens (the server leaves after 10 idle minutes)
//   --show-stats     succeeds when a server answers on the socket
//   --stop-server    asks the server to leave
//   <compiler> ...   as RUSTC_WRAPPER: notes "compile" in
//                    $SCCACHE_DIR/standin.log and runs the compiler
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Plays both ends of a compiler cache that stores nothing: short-lived client calls and a
// background server that counts requests. Clients send one line through ask over the Unix socket;
// start_server forks the process that runs serve. As a compiler wrapper it notes the call and then
// becomes the compiler. An unset variable reads as empty text, which fill_address refuses and wrap
// takes as no log.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  // The path must be shorter than the field, so the zeroed structure always leaves an end mark
  // after it.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Sends one line and reads the answer line; false when nobody answers.
bool ask(const std::string& line, std::string* answer = nullptr) {
  sockaddr_un addr{};
  if (!fill_address(env("SCCACHE_SERVER_UDS"), addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return false;
  }
  std::string out = line + "\n";
  bool ok = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  char buf[256];
  ssize_t n = ok ? ::read(fd, buf, sizeof(buf)) : -1;
  ::close(fd);
  // A connection closed without a reply counts as no answer too.
  if (n <= 0) return false;
  if (answer) answer->assign(buf, static_cast<size_t>(n));
  return true;
}

[[noreturn]] void serve(int listener, const std::string& path) {
  unsigned long requests = 0;
  for (;;) {
    pollfd p{listener, POLLIN, 0};
    // The wait is 600 seconds and starts afresh for each connection; a timeout or a poll error
    // ends the server.
    if (::poll(&p, 1, 600 * 1000) <= 0) break;
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    char buf[64];
    ssize_t n = ::read(c, buf, sizeof(buf));
    std::string req = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    // Status calls count as well: on a fresh server, one compile followed by one stats call is
    // answered with "requests 2".
    ++requests;
    std::string reply = "requests " + std::to_string(requests) + "\n";
    (void)!::write(c, reply.data(), reply.size());
    ::close(c);
    // Tested after the reply is written, because the client asking for the stop needs an answer to
    // report success.
    if (req.starts_with("stop")) break;
  }
  ::unlink(path.c_str());
  // Leaves without flushing stdio buffers copied from the parent by the fork.
  std::_Exit(0);
}

int start_server() {
  const std::string path = env("SCCACHE_SERVER_UDS");
  sockaddr_un addr{};
  if (!fill_address(path, addr)) return 2;
  // A server that already answers makes a second start succeed without binding again.
  if (ask("stats")) return 0;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 2;
  // Listening starts before the fork, so once the parent returns, clients can connect even if the
  // child has not yet run.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0) {
    std::perror("sccache: bind");
    return 2;
  }
  pid_t pid = ::fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    ::setsid();
    // Letting go of the inherited streams keeps a caller that reads this command's output to its
    // end from waiting on the server.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    serve(fd, path);
  }
  ::close(fd);
  return 0;
}

int wrap(int argc, char** argv) {
  if (const std::string dir = env("SCCACHE_DIR"); !dir.empty()) {
    if (FILE* f = std::fopen((dir + "/standin.log").c_str(), "a")) {
      std::fprintf(f, "compile %s\n", argv[1]);
      // Closing writes the line out; text still buffered would be lost when exec replaces the
      // process.
      std::fclose(f);
    }
    // The result is ignored, so compiling works without a server.
    ask("compile");
  }
  (void)argc;
  ::execvp(argv[1], argv + 1);
  // Reached only when exec fails; 127 is the shell's status for a command not found.
  std::perror(argv[1]);
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string verb = argv[1];
  if (verb == "--version") {
    std::puts("sccache 0.10.0");
    return 0;
  }
  if (verb == "--start-server") return start_server();
  if (verb == "--show-stats") return ask("stats") ? 0 : 2;
  if (verb == "--stop-server") return ask("stop") ? 0 : 2;
  // An unknown option must not be run as a compiler.
  if (verb.starts_with("-")) return 2;
  return wrap(argc, argv);
}

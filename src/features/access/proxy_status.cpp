/*
 * Finds the companion's proxy on the loopback address, checks that it is the companion's own
 * program and starts it when needed. proxy_status reads the port and then follows a chain of
 * health request, process id, lsof listing and /proc comparison, in which the first failed link
 * means not ready. ensure_proxy starts the tool, waits for a health answer and asks proxy_status
 * again, so a new proxy passes the same chain. The kept status and the time of a failed start have
 * a mutex each, and neither is held while a child process or a socket is waited for.
 */
#include "features/access/proxy_status.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "base/json_read.hpp"
#include "base/login_env.hpp"
#include "base/text.hpp"
#include "features/attach/companion_locate.hpp"

namespace ondrel {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_status_mu;
std::optional<std::pair<Clock::time_point, ProxyStatus>> g_status;
std::mutex g_backoff_mu;
std::optional<Clock::time_point> g_failed_start;

// Blank lines stay as empty strings, and a final line feed adds no entry: "a\n" gives one line,
// "a\n\nb" gives three. The strings are copies, so callers may pass a temporary text.
std::vector<std::string> trimmed_lines(std::string_view text) {
  std::vector<std::string> out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(text::trim(line));
    start = end + 1;
  }
  return out;
}

template <class T>
std::optional<T> read_unsigned(std::string_view s) {
  // One leading plus is accepted: "+80" reads as 80, while "-1", "8 0" and an empty text give
  // none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value too large for T ends here as none, such as "70000" for a 16-bit port.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> run_bounded(const process::Command& cmd, std::chrono::seconds limit) {
  process::RunOptions opts;
  opts.capture_stderr = false;
  // The answers read here are a few lines; a runaway child's flood is dropped.
  opts.output_cap = 1u << 20;
  opts.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  auto r = process::run(cmd, opts);
  if (!r || !r->success()) return std::nullopt;
  return std::move(r->out);
}

uint16_t parse_proxy_port(std::string_view output) {
  for (const auto& line : trimmed_lines(process::utf8_lossy(output))) {
    if (!line.starts_with("Port:")) continue;
    // A "Port:" line whose value does not read is passed over: "Port: 70000" followed by "Port:
    // 5000" gives 5000.
    if (auto port = read_unsigned<uint16_t>(text::trim(std::string_view(line).substr(5)))) return *port;
  }
  return kDefaultProxyPort;
}

uint16_t read_proxy_port() {
  auto out = run_bounded(login_shell_command("ondrel proxy status"), std::chrono::seconds(5));
  return out ? parse_proxy_port(*out) : kDefaultProxyPort;
}

std::optional<std::string> health_body_of(std::string_view answer) {
  size_t end = answer.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string head = process::utf8_lossy(answer.substr(0, end));
  // A head of a single line has no line feed; find then gives npos and substr takes the whole
  // head.
  std::string_view first = std::string_view(head).substr(0, head.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  // The words the white space separates; the second is the status code.
  std::vector<std::string_view> words;
  // Works on its own copy of i and answers the position after the white space, so the caller's
  // index moves only when it takes that answer.
  auto space_after = [&](size_t i) -> std::optional<size_t> {
    if (!text::is_unicode_space(text::next_code_point(first, i))) return std::nullopt;
    return i;
  };
  for (size_t i = 0; i < first.size() && words.size() < 2;) {
    if (auto next = space_after(i)) {
      i = *next;
      continue;
    }
    const size_t start = i;
    while (i < first.size() && !space_after(i)) text::next_code_point(first, i);
    words.push_back(first.substr(start, i - start));
  }
  // "HTTP/1.0 200 OK" gives the words "HTTP/1.0" and "200". The loop stops at two words, so the
  // reason phrase plays no part.
  if (words.size() < 2 || words[1] != "200") return std::nullopt;
  return std::string(answer.substr(end + 4));
}

std::optional<std::string> check_proxy_health(uint16_t port) {
  // Non-blocking for the connect alone, so that poll can limit it to 200 ms. Blocking mode is put
  // back afterwards because the send and receive timeouts act on calls that block.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, 200) != 1) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof err;
    // poll also reports a socket as writable when the connect failed; SO_ERROR tells the two
    // apart.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  // 0.8 seconds for each receive, not for the whole answer, and 0.3 seconds for the send.
  timeval rd{0, 800000}, wr{0, 300000};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &rd, sizeof rd) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wr, sizeof wr) != 0)
    return std::nullopt;
  constexpr std::string_view request = "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // With MSG_NOSIGNAL a connection closed by the other side gives an error instead of SIGPIPE,
  // whose default action ends the process. A partial send counts as a failure.
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return std::nullopt;
  std::string answer;
  char buf[4096];
  while (answer.size() < 16384) {
    ssize_t n = ::recv(fd.get(), buf, std::min(sizeof buf, 16384 - answer.size()), 0);
    // Close, timeout and error all end the loop alike; health_body_of then judges whatever has
    // arrived.
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return health_body_of(answer);
}

std::vector<uint32_t> listener_pids_of(std::string_view lsof_output) {
  std::vector<uint32_t> pids;
  for (const auto& line : trimmed_lines(process::utf8_lossy(lsof_output)))
    if (auto pid = read_unsigned<uint32_t>(line)) pids.push_back(*pid);
  return pids;
}

std::vector<uint32_t> listening_pids(uint16_t port) {
  // lsof by its absolute path, never through a shell or the search path;
  // Debian installs it in /usr/bin. Neither there: nothing is known to
  // listen, so the proxy is not ready.
  for (const char* lsof : {"/usr/sbin/lsof", "/usr/bin/lsof"}) {
    if (::access(lsof, X_OK) != 0) continue;
    auto out = run_bounded(process::Command::argv(lsof, {"-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-t"}),
                           std::chrono::seconds(3));
    // The first lsof that can be executed decides: when it fails, the other path is not tried.
    return out ? listener_pids_of(*out) : std::vector<uint32_t>{};
  }
  return {};
}

std::optional<uint32_t> proxy_pid_of(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto service = doc->find("service");
  auto pid = doc->find("pid");
  if (service == doc->end() || !service->is_string() || *service != "ondrel-proxy") return std::nullopt;
  if (pid == doc->end() || !pid->is_number_unsigned()) return std::nullopt;
  uint64_t v = pid->get<uint64_t>();
  // Without this test the cast would cut the number down, turning 4294967296 into process id 0.
  if (v >= (1ull << 32)) return std::nullopt;
  return static_cast<uint32_t>(v);
}

ProxyStatus proxy_status() {
  {
    std::lock_guard lk(g_status_mu);
    if (g_status && Clock::now() - g_status->first < std::chrono::seconds(20)) return g_status->second;
  }
  ProxyStatus s;
  s.port = read_proxy_port();
  auto decide = [&]() -> bool {
    auto body = check_proxy_health(s.port);
    if (!body) return false;
    auto pid = proxy_pid_of(*body);
    if (!pid) return false;
    const auto pids = listening_pids(s.port);
    // The process named in the health body must be the sole listener on the port; a second
    // listener leaves it open which one answered.
    if (pids.size() != 1 || pids[0] != *pid) return false;
    auto own = find_ondrel_cli();
    if (!own) return false;
    std::error_code e1, e2;
    // Both paths are resolved, so a tool reached through a symbolic link still matches the program
    // file behind /proc. An error on either side, such as a process that has just ended, means not
    // ready.
    auto exe = std::filesystem::canonical("/proc/" + std::to_string(*pid) + "/exe", e1);
    auto mine = std::filesystem::canonical(*own, e2);
    return !e1 && !e2 && exe == mine;
  };
  s.ready = decide();
  std::lock_guard lk(g_status_mu);
  // A "not ready" result is kept for the 20 seconds as well.
  g_status = std::pair(Clock::now(), s);
  return s;
}

ProxyStatus ensure_proxy() {
  ProxyStatus s = proxy_status();
  if (s.ready) return s;
  {
    std::lock_guard lk(g_backoff_mu);
    if (g_failed_start && Clock::now() - *g_failed_start < std::chrono::seconds(60)) return s;
  }
  const uint16_t port = read_proxy_port();
  // Anything that answers the health request stops a start here, even if proxy_status turned it
  // down; the last call below still decides whether it is ready.
  bool ok = check_proxy_health(port).has_value();
  if (!ok && find_ondrel_cli() &&
      run_bounded(login_shell_command("ondrel proxy start --detach --port=" + std::to_string(port)),
                  std::chrono::seconds(8))) {
    // The start command returns once the proxy is detached, which need not mean that it is
    // listening yet, hence the repeated health requests.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!ok && Clock::now() < deadline) {
      ok = check_proxy_health(port).has_value();
      if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  {
    std::lock_guard lk(g_backoff_mu);
    if (ok) g_failed_start.reset();
    else g_failed_start = Clock::now();
  }
  if (ok) {
    std::lock_guard lk(g_status_mu);
    // The call at the top kept a "not ready" status; without this reset the return below could
    // repeat it instead of looking at the running proxy.
    g_status.reset();
  }
  return proxy_status();
}

void forget_proxy_status() {
  std::lock_guard lk(g_status_mu);
  g_status.reset();
}

void clear_proxy_start_backoff() {
  std::lock_guard lk(g_backoff_mu);
  g_failed_start.reset();
}

}  // namespace ondrel

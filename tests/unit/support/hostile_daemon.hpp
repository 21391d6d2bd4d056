// A companion daemon that misbehaves, shared by the tests of the socket
// client and of the event streams: one table of hostile behaviours, and a
// server that plays one of them on a socket in a private folder and counts
// the bytes the client took before it hung up. The count is how the tests
// see that the client stopped at its cap: what the client never read cannot
// be in its memory.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "features/companion/client/event_streams.hpp"
#include "features/companion/client/socket_http.hpp"
#include "support/sandbox.hpp"

namespace ondrel::testing {

struct HostileBehaviour {
  enum class Tried { ByCall, ByStream, ByBoth };
  std::string name;
  Tried tried = Tried::ByBoth;
  std::string prefix;  // sent at once once the request head is in
  // then each piece after its pause
  std::vector<std::pair<std::chrono::milliseconds, std::string>> script;
  std::string repeat;                 // then sent again and again
  std::chrono::milliseconds drip{0};  // when set, `repeat` goes one byte per pause
  size_t cap = 0;                     // what the client may take before it refuses
  // A call's failure text; none when nothing took the connection.
  std::optional<std::string> call_error;
  size_t request_body = 0;     // the call sends a body this large
  bool slow_reader = false;    // reads the request 16 KiB a second, answers nothing
  bool never_accepts = false;  // its backlog is full and it accepts no one
};

// What the kernel may hold between the two ends (the sender's buffer) on
// top of what the client read.
inline constexpr size_t kSocketSlack = 1u << 20;

inline std::vector<HostileBehaviour> hostile_behaviours() {
  using namespace std::chrono_literals;
  using T = HostileBehaviour::Tried;
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string events = ok + "Content-Type: text/event-stream\r\n\r\n";
  // Running out of time reads as the system's receive time-out.
  const std::string timed_out = std::strerror(EAGAIN);
  const std::string kib(1024, 'x');
  return {
      // Both read on while bytes keep coming, each wait within the read
      // limit, and give up on a longer pause.
      {.name = "pauses in its headers longer than the read limit",
       .prefix = ok,
       .repeat = "X-Pad: 1\r\n",
       .drip = 3s,
       .call_error = timed_out},
      {.name = "never ends its status line",
       .prefix = "HTTP/1.1 200 ",
       .repeat = "a",
       .cap = kMaxHeadLine,
       .call_error = "status line too long"},
      {.name = "never ends a header line",
       .prefix = ok + "X-Long: ",
       .repeat = "a",
       .cap = kMaxHeadLine,
       .call_error = "header line too long"},
      {.name = "sends headers without end",
       .prefix = ok,
       .repeat = "X-Pad: 1\r\n",
       .cap = kMaxHeadBytes,
       .call_error = "headers too large"},
      {.name = "announces a chunk beyond every cap",
       .prefix = chunked + "fffffffffff\r\n",
       .repeat = "x",
       .call_error = "answer too large"},
      {.name = "never ends a chunk-size line",
       .tried = T::ByCall,
       .prefix = chunked,
       .repeat = "0",
       .cap = kMaxChunkLine,
       .call_error = "bad chunk size"},
      // To the stream such a line may be a line of events sent unchunked.
      {.name = "never ends a chunk-size line, to the stream",
       .tried = T::ByStream,
       .prefix = chunked,
       .repeat = "0",
       .cap = kMaxEventBytes},
      {.name = "takes no connection", .never_accepts = true},
      {.name = "reads the request slowly and never answers",
       .tried = T::ByCall,
       .call_error = timed_out,
       .request_body = 4u << 20,
       .slow_reader = true},
      {.name = "pauses in an event line longer than the read limit",
       .tried = T::ByStream,
       .prefix = events + "data: ",
       .repeat = "x",
       .drip = 3s},
      {.name = "never ends an event",
       .tried = T::ByStream,
       .prefix = events,
       .repeat = "data: 1\n",
       .cap = kMaxEventBytes},
      {.name = "never ends a data line",
       .tried = T::ByStream,
       .prefix = events + "data: ",
       .repeat = "x",
       .cap = kMaxEventBytes},
      {.name = "never ends a data line across chunks",
       .tried = T::ByStream,
       .prefix = chunked + "6\r\ndata: \r\n",
       .repeat = "400\r\n" + kib + "\r\n",
       .cap = kMaxEventBytes},
  };
}

// Plays one behaviour for one connection. It gives up after a minute or
// 40 MiB, so a client without a deadline or a cap fails its test's bounds
// instead of hanging the suite.
class HostileDaemon {
 public:
  explicit HostileDaemon(HostileBehaviour b) : b_(std::move(b)) {
    path = (box.root / "daemon.sock").string();
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bind_ok = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(listen_fd_, b_.never_accepts ? 0 : 4) == 0;
    if (b_.never_accepts) {
      // One waiting connection fills a backlog of none.
      filler_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      bind_ok = bind_ok && ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~HostileDaemon() {
    finish();
    if (conn_ >= 0) ::close(conn_);
    if (filler_ >= 0) ::close(filler_);
    ::close(listen_fd_);
  }
  // Stops the daemon; the bytes the client took.
  size_t finish() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    return sent_;
  }

  Sandbox box;
  std::string path;
  bool bind_ok = false;

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kGiveUpBytes = 40u << 20;
  static constexpr auto kGiveUpAfter = std::chrono::seconds(60);

  bool going() const { return !stop_ && Clock::now() < started_ + kGiveUpAfter; }
  void pause(std::chrono::milliseconds d) {
    for (auto until = Clock::now() + d; going() && Clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool send_some(const char* data, size_t n) {
    ssize_t got = ::send(conn_, data, n, MSG_NOSIGNAL);
    if (got <= 0) return false;
    sent_ += static_cast<size_t>(got);
    return true;
  }
  bool send_all(std::string_view bytes) {
    for (size_t off = 0; off < bytes.size() && going();) {
      size_t before = sent_;
      if (!send_some(bytes.data() + off, bytes.size() - off)) return false;
      off += sent_ - before;
    }
    return going();
  }

  void serve() {
    if (b_.never_accepts) {
      pause(kGiveUpAfter);
      // Giving up takes the waiting connections and closes them, which lets
      // a connect that is still waiting through to an empty answer.
      for (pollfd p{listen_fd_, POLLIN, 0}; !stop_ && ::poll(&p, 1, 1000) > 0;) {
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        ::close(c);
      }
      return;
    }
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    conn_ = c;
    char buf[16384];
    if (b_.slow_reader) {
      while (going() && ::recv(c, buf, sizeof buf, 0) > 0) pause(std::chrono::seconds(1));
    } else {
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      bool on = send_all(b_.prefix);
      for (size_t i = 0; on && i < b_.script.size(); ++i) {
        pause(b_.script[i].first);
        on = send_all(b_.script[i].second);
      }
      if (on && !b_.repeat.empty()) {
        if (b_.drip.count() > 0) {
          for (size_t i = 0; going() && sent_ < kGiveUpBytes; ++i) {
            pause(b_.drip);
            if (!send_some(&b_.repeat[i % b_.repeat.size()], 1)) break;
          }
        } else {
          std::string block;
          while (block.size() < 65536) block += b_.repeat;
          while (sent_ < kGiveUpBytes && send_all(block)) {
          }
        }
      }
    }
    ::shutdown(c, SHUT_RDWR);  // the client sees the end; closed with the daemon
  }

  HostileBehaviour b_;
  int listen_fd_ = -1, filler_ = -1;
  std::atomic<int> conn_{-1};
  std::atomic<bool> stop_{false};
  const Clock::time_point started_ = Clock::now();
  size_t sent_ = 0;
  std::thread thread_;
};

}  // namespace ondrel::testing

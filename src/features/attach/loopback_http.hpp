// A small HTTP/1.1 server on 127.0.0.1 for the hook receiver. Connections
// are read on threads of their own, each within a time limit, so a client
// that stalls holds up nobody else; whole requests are handed over one at a
// time in the order in which they were complete. Every answer closes its
// connection.
//
// Each connection's client socket is looked up before anything is read: the
// requests of another account (or of a socket the system cannot name) are
// read to the end of their head only and never handed over; they go to a
// handler of their own, on their connection's thread. A request that names
// another site in Host, or comes from a page of another origin, is refused
// (a page may have its name resolve to 127.0.0.1).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/socket_address.hpp"

namespace ondrel {

struct HttpLimits {
  std::size_t max_head = 16 * 1024;
  // Bytes of a body beyond this are not read: the request carries the first
  // max_body bytes (of a chunked body, of its data).
  std::size_t max_body = 4 * 1024 * 1024;
  // The request line and headers must arrive within head_time. The body is
  // read until read_time has passed since the start: a body that is still
  // coming then, or that ends early, is handed over as far as it came.
  std::chrono::milliseconds head_time{2'000};
  std::chrono::milliseconds read_time{10'000};
  // Whole requests handed over and not yet answered; more are answered 503
  // at once.
  std::size_t max_in_flight = 64;
  // Connections of one account still being read: a newer one closes the
  // oldest, so slow clients never keep new ones out.
  std::size_t max_reading_per_account = 32;
  // The most of another account's request head that is read.
  std::size_t max_other_head = 1024;
};

struct HttpRequest {
  std::string method;
  std::string target;  // exactly as received: path and query, undecoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The connection's two ends, when the system told them.
  std::optional<SocketAddress> peer, local;
  // The client socket's account and inode, when the system told them.
  std::optional<uint32_t> peer_uid;
  uint64_t peer_inode = 0;
  // The client is not of this process's account (or could not be named):
  // only its head was read.
  bool other_account = false;

  // The value of the first header with this name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
};

// One request and the means to answer it once. Dropped unanswered, it is
// answered 500 with no body.
class HttpExchange {
 public:
  // `in_flight`, when given, counts the exchange until it is answered.
  HttpExchange(HttpRequest request, UniqueFd fd, std::shared_ptr<std::atomic<std::size_t>> in_flight);
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  HttpRequest request;
  // Sends the answer and closes the connection; false when the client went
  // away. Only the first call sends anything.
  bool respond(int status, std::string_view content_type = {}, std::string_view body = {},
               const std::vector<std::pair<std::string, std::string>>& headers = {});
  // A request that may wait long (a tool call waiting for the page) stops
  // counting against the server's connection limit; its handler bounds
  // such requests itself.
  void leave_server_count();

 private:
  UniqueFd fd_;
  std::shared_ptr<std::atomic<std::size_t>> in_flight_;
  bool answered_ = false;
  bool counted_ = true;
};
using ExchangePtr = std::unique_ptr<HttpExchange>;

// The answer's bytes: status line, Content-Length (none for 204),
// Connection: close, Content-Type when given, the body.
std::string http_response_text(int status, std::string_view content_type, std::string_view body,
                               const std::vector<std::pair<std::string, std::string>>& headers = {});

// Whether a request may be served by the server on 127.0.0.1:`port`: every
// Host header names it ("127.0.0.1", "localhost" or "[::1]", with this port
// or none), and an Origin header, when there is one, is a page on this
// computer (http or https on 127.0.0.1, localhost or [::1]). No Host header
// at all is a client that is no browser.
bool from_this_site(const HttpRequest& request, uint16_t port);

// Answers another account's request on its connection's thread.
using OtherAccountHandler = std::function<void(HttpExchange&)>;

class LoopbackServer {
 public:
  // Listens on 127.0.0.1:port (0: a free port the system picks); the error
  // is the system's text. Without a handler another account's requests are
  // answered 403.
  static std::expected<std::unique_ptr<LoopbackServer>, std::string> listen(uint16_t port, HttpLimits limits = {},
                                                                            OtherAccountHandler other = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }
  // The next whole request; none once the listener has failed or been
  // closed and no request is left waiting.
  ExchangePtr next();
  // Closes the listener as a failure would; next() then runs dry.
  void close();

 private:
  struct Reading {
    uint64_t serial;
    int fd;
  };
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<ExchangePtr> ready;
    bool ended = false;
    std::shared_ptr<std::atomic<std::size_t>> in_flight = std::make_shared<std::atomic<std::size_t>>(0);
    // Connections being read, oldest first, by their client's account.
    std::map<uint32_t, std::deque<Reading>> reading;
    uint64_t serial = 0;
  };

  LoopbackServer(UniqueFd listener, uint16_t port, HttpLimits limits, OtherAccountHandler other);
  void accept_loop();

  UniqueFd listener_;
  uint16_t port_;
  HttpLimits limits_;
  OtherAccountHandler other_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread acceptor_;
};

}  // namespace ondrel

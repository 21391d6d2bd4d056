// A small HTTP/1.1 server on 127.0.0.1 for the hook receiver. Connections
// are read on threads of their own, each within a time limit, so a client
// that stalls holds up nobody else; whole requests are handed over one at a
// time in the order in which they were complete. Every answer closes its
// connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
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
  // max_body bytes.
  std::size_t max_body = 4 * 1024 * 1024;
  // The whole request (head and body) must arrive within this time.
  std::chrono::milliseconds read_time{10'000};
  // Connections being read, waiting or being answered; more are answered
  // 503 at once.
  std::size_t max_in_flight = 64;
};

struct HttpRequest {
  std::string method;
  std::string target;  // exactly as received: path and query, undecoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The connection's two ends, when the system told them.
  std::optional<SocketAddress> peer, local;

  // The value of the first header with this name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
};

// One request and the means to answer it once. Dropped unanswered, it is
// answered 500 with no body.
class HttpExchange {
 public:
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

class LoopbackServer {
 public:
  // Listens on 127.0.0.1:port (0: a free port the system picks); the error
  // is the system's text.
  static std::expected<std::unique_ptr<LoopbackServer>, std::string> listen(uint16_t port, HttpLimits limits = {});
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
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<ExchangePtr> ready;
    bool ended = false;
    std::shared_ptr<std::atomic<std::size_t>> in_flight = std::make_shared<std::atomic<std::size_t>>(0);
  };

  LoopbackServer(UniqueFd listener, uint16_t port, HttpLimits limits);
  void accept_loop();

  UniqueFd listener_;
  uint16_t port_;
  HttpLimits limits_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread acceptor_;
};

}  // namespace ondrel

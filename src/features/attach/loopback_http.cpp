#include "features/attach/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/text.hpp"

namespace ondrel {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads more bytes into `buf` before the deadline; false on time-out, end
// or error.
bool read_more(int fd, std::string& buf, Clock::time_point deadline) {
  char chunk[16384];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

struct ReadOutcome {
  std::optional<HttpRequest> request;
  int refusal = 0;  // the status to answer when there is no request; 0: just close
};

ReadOutcome parse_head(std::string_view head, HttpRequest& req) {
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos ||
      !line.substr(sp2 + 1).starts_with("HTTP/1."))
    return {std::nullopt, 400};
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (req.method.empty() || req.target.empty()) return {std::nullopt, 400};
  size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view h = head.substr(pos, end - pos);
    pos = end + 2;
    auto colon = h.find(':');
    if (colon == 0 || colon == std::string_view::npos || h.substr(0, colon).find_first_of(" \t") != std::string_view::npos)
      return {std::nullopt, 400};
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
  }
  return {};
}

// The declared body length; none when the headers disagree or are not a number.
std::optional<size_t> content_length(const HttpRequest& req) {
  std::optional<size_t> length;
  for (const auto& [name, value] : req.headers) {
    if (!text::iequals_ascii(name, "Content-Length")) continue;
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || p != value.data() + value.size()) return std::nullopt;
    // A length past what memory could hold only means "more than we read".
    size_t v = ec == std::errc::result_out_of_range ? SIZE_MAX : static_cast<size_t>(n);
    if (length && *length != v) return std::nullopt;
    length = v;
  }
  return length.value_or(0);
}

ReadOutcome read_request(int fd, const HttpLimits& limits) {
  const auto deadline = Clock::now() + limits.read_time;
  std::string buf;
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > limits.max_head) return {std::nullopt, 431};
    if (!read_more(fd, buf, deadline)) return {};
  }
  if (head_end > limits.max_head) return {std::nullopt, 431};
  HttpRequest req;
  if (auto bad = parse_head(std::string_view(buf).substr(0, head_end), req); bad.refusal) return bad;
  // Bodies come with a length; other transfer codings are not taken.
  if (req.header("Transfer-Encoding")) return {std::nullopt, 501};
  auto length = content_length(req);
  if (!length) return {std::nullopt, 400};
  size_t want = std::min(*length, limits.max_body);
  if (want > 0)
    if (auto expect = req.header("Expect"); expect && text::iequals_ascii(*expect, "100-continue"))
      send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  req.body = buf.substr(head_end + 4);
  while (req.body.size() < want)
    if (!read_more(fd, req.body, deadline)) return {};
  req.body.resize(want);
  return {std::move(req), 0};
}

void name_this_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (text::iequals_ascii(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::string http_response_text(int status, std::string_view content_type, std::string_view body,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
  if (status != 204) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n";
  if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  if (status != 204) out += body;
  return out;
}

HttpExchange::HttpExchange(HttpRequest req, UniqueFd fd, std::shared_ptr<std::atomic<std::size_t>> in_flight)
    : request(std::move(req)), fd_(std::move(fd)), in_flight_(std::move(in_flight)) {}

HttpExchange::~HttpExchange() {
  if (!answered_) respond(500);
  leave_server_count();
}

void HttpExchange::leave_server_count() {
  if (!counted_) return;
  counted_ = false;
  in_flight_->fetch_sub(1);
}

bool HttpExchange::respond(int status, std::string_view content_type, std::string_view body,
                           const std::vector<std::pair<std::string, std::string>>& headers) {
  if (answered_) return false;
  answered_ = true;
  bool sent = send_all(fd_.get(), http_response_text(status, content_type, body, headers));
  ::shutdown(fd_.get(), SHUT_WR);
  fd_.reset();
  return sent;
}

std::expected<std::unique_ptr<LoopbackServer>, std::string> LoopbackServer::listen(uint16_t port, HttpLimits limits) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  int one = 1;
  // Connections of an earlier listener that linger in TIME_WAIT must not
  // keep the port from being bound again.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 128) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET)
    return std::unexpected(std::string("no ip listen addr"));
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(fd), ntohs(addr.sin_port), limits));
}

LoopbackServer::LoopbackServer(UniqueFd listener, uint16_t port, HttpLimits limits)
    : listener_(std::move(listener)), port_(port), limits_(limits) {
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  close();
  if (acceptor_.joinable()) acceptor_.join();
}

void LoopbackServer::close() {
  // Wakes the accept call, which then fails and ends the loop.
  ::shutdown(listener_.get(), SHUT_RDWR);
}

void LoopbackServer::accept_loop() {
  name_this_thread("hook-accept");
  while (true) {
    int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory passes; anything else ends the listener.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      break;
    }
    UniqueFd conn(c);
    // An answer that the client does not take cannot hold the sender long.
    timeval send_limit{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    auto shared = shared_;
    if (shared->in_flight->fetch_add(1) >= limits_.max_in_flight) {
      send_all(c, http_response_text(503, {}, {}));
      shared->in_flight->fetch_sub(1);
      continue;
    }
    try {
      std::thread([shared, limits = limits_, conn = std::move(conn)]() mutable {
        name_this_thread("hook-conn");
        auto got = read_request(conn.get(), limits);
        if (!got.request) {
          if (got.refusal) send_all(conn.get(), http_response_text(got.refusal, {}, {}));
          shared->in_flight->fetch_sub(1);
          return;
        }
        got.request->peer = SocketAddress::peer_of(conn.get());
        got.request->local = SocketAddress::local_of(conn.get());
        auto exchange = std::make_unique<HttpExchange>(std::move(*got.request), std::move(conn), shared->in_flight);
        std::lock_guard lk(shared->mu);
        shared->ready.push_back(std::move(exchange));
        shared->cv.notify_one();
      }).detach();
    } catch (const std::system_error&) {
      // No thread for this connection: it is closed unanswered.
      shared->in_flight->fetch_sub(1);
    }
  }
  std::lock_guard lk(shared_->mu);
  shared_->ended = true;
  shared_->cv.notify_all();
}

ExchangePtr LoopbackServer::next() {
  std::unique_lock lk(shared_->mu);
  shared_->cv.wait(lk, [&] { return !shared_->ready.empty() || shared_->ended; });
  if (shared_->ready.empty()) return nullptr;
  auto e = std::move(shared_->ready.front());
  shared_->ready.pop_front();
  return e;
}

}  // namespace ondrel

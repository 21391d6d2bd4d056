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

#include "base/http_client.hpp"
#include "base/named_thread.hpp"
#include "base/proc_sockets.hpp"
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
    case 403: return "Forbidden";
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
    if (colon == 0 || colon == std::string_view::npos ||
        h.substr(0, colon).find_first_of(" \t") != std::string_view::npos)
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

// Whether the body comes in chunks: the last coding the request names is
// "chunked".
bool chunked_body(const HttpRequest& req) {
  std::string_view last;
  for (const auto& [name, value] : req.headers) {
    if (!text::iequals_ascii(name, "Transfer-Encoding")) continue;
    std::string_view codings = value;
    if (auto comma = codings.rfind(','); comma != std::string_view::npos) codings.remove_prefix(comma + 1);
    if (!text::trim(codings).empty()) last = text::trim(codings);
  }
  return text::iequals_ascii(last, "chunked");
}

// The data of a chunked body whose first bytes are `buf`, up to `max_body`
// bytes: the chunks until the one of size 0, or as many of them as came
// before the stream ended, broke off or ran out of time.
std::string read_chunked(int fd, std::string& buf, size_t max_body, Clock::time_point deadline) {
  std::string body;
  size_t at = 0;
  // Until `buf` holds `n` bytes from `at`; false when they do not come.
  auto have = [&](size_t n) {
    while (buf.size() - at < n)
      if (!read_more(fd, buf, deadline)) return false;
    return true;
  };
  while (body.size() < max_body) {
    size_t eol;
    while ((eol = buf.find("\r\n", at)) == std::string::npos) {
      if (buf.size() - at > kMaxChunkLine || !read_more(fd, buf, deadline)) return body;
    }
    std::string_view line = std::string_view(buf).substr(at, eol - at);
    auto size = parse_hex(text::trim(line.substr(0, line.find(';'))));
    if (!size || *size == 0) return body;
    at = eol + 2;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(*size, max_body - body.size()));
    if (!have(take)) {
      body.append(buf, at, buf.size() - at);
      return body;
    }
    body.append(buf, at, take);
    if (take < *size) return body;
    at += take;
    if (!have(2) || buf.compare(at, 2, "\r\n") != 0) return body;
    at += 2;
    // What was decoded is not kept twice.
    buf.erase(0, at);
    at = 0;
  }
  return body;
}

// Reads one request: its head within head_time, its body as far as it
// comes within read_time. Of another account's request only the head is
// read, and only up to max_other_head.
ReadOutcome read_request(int fd, const HttpLimits& limits, bool other_account) {
  const auto start = Clock::now();
  const auto deadline = start + limits.read_time;
  const auto head_deadline = std::min(deadline, start + limits.head_time);
  const size_t max_head = other_account ? std::min(limits.max_other_head, limits.max_head) : limits.max_head;
  std::string buf;
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > max_head) return {std::nullopt, other_account ? 0 : 431};
    if (!read_more(fd, buf, head_deadline)) return {};
  }
  if (head_end > max_head) return {std::nullopt, other_account ? 0 : 431};
  HttpRequest req;
  if (auto bad = parse_head(std::string_view(buf).substr(0, head_end), req); bad.refusal) return bad;
  if (other_account) return {std::move(req), 0};
  const bool chunked = chunked_body(req);
  std::optional<size_t> length;
  if (!chunked) {
    // A body that is neither chunked nor of a known length has no end.
    if (req.header("Transfer-Encoding")) return {std::nullopt, 400};
    length = content_length(req);
    if (!length) return {std::nullopt, 400};
  }
  if (chunked || *length > 0)
    if (auto expect = req.header("Expect"); expect && text::iequals_ascii(*expect, "100-continue"))
      send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  // A body that ends early, or is still coming at the time limit, is
  // handed over as far as it came.
  std::string rest = buf.substr(head_end + 4);
  if (chunked) {
    req.body = read_chunked(fd, rest, limits.max_body, deadline);
  } else {
    const size_t want = std::min(*length, limits.max_body);
    req.body = std::move(rest);
    bool more = true;
    while (more && req.body.size() < want) more = read_more(fd, req.body, deadline);
    if (req.body.size() > want) req.body.resize(want);
  }
  return {std::move(req), 0};
}

// "127.0.0.1", "localhost" or "[::1]", then nothing or ":" and `port`.
bool names_this_server(std::string_view host, uint16_t port) {
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (host.size() < name.size() || !text::iequals_ascii(host.substr(0, name.size()), name)) continue;
    std::string_view rest = host.substr(name.size());
    if (rest.empty()) return true;
    return rest == ":" + std::to_string(port);
  }
  return false;
}

// http or https, 127.0.0.1, localhost or [::1], any port, nothing after it.
bool loopback_origin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() < scheme.size() || !text::iequals_ascii(origin.substr(0, scheme.size()), scheme)) continue;
    std::string_view rest = origin.substr(scheme.size());
    for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
      if (rest.size() < name.size() || !text::iequals_ascii(rest.substr(0, name.size()), name)) continue;
      std::string_view port = rest.substr(name.size());
      if (port.empty()) return true;
      if (port.front() != ':' || port.size() < 2 || port.size() > 6) return false;
      for (char c : port.substr(1))
        if (c < '0' || c > '9') return false;
      return true;
    }
  }
  return false;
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

bool from_this_site(const HttpRequest& req, uint16_t port) {
  for (const auto& [name, value] : req.headers) {
    if (text::iequals_ascii(name, "Host") && !names_this_server(value, port)) return false;
    if (text::iequals_ascii(name, "Origin") && !loopback_origin(value)) return false;
  }
  return true;
}

HttpExchange::HttpExchange(HttpRequest req, UniqueFd fd, std::shared_ptr<std::atomic<std::size_t>> in_flight)
    : request(std::move(req)), fd_(std::move(fd)), in_flight_(std::move(in_flight)), counted_(in_flight_ != nullptr) {}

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
  // An answered request holds nothing of the server's any more.
  leave_server_count();
  return sent;
}

std::expected<std::unique_ptr<LoopbackServer>, std::string> LoopbackServer::listen(uint16_t port, HttpLimits limits,
                                                                                   OtherAccountHandler other) {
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
  if (!other) other = [](HttpExchange& e) { e.respond(403); };
  return std::unique_ptr<LoopbackServer>(
      new LoopbackServer(std::move(fd), ntohs(addr.sin_port), limits, std::move(other)));
}

LoopbackServer::LoopbackServer(UniqueFd listener, uint16_t port, HttpLimits limits, OtherAccountHandler other)
    : listener_(std::move(listener)), port_(port), limits_(limits), other_(std::move(other)) {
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
  // No account has this number: the one of a client the system cannot name.
  constexpr uint32_t kUnknownAccount = UINT32_MAX;
  const uint32_t own = static_cast<uint32_t>(::geteuid());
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
    // Whose client this is, before anything of it is read.
    auto peer = SocketAddress::peer_of(c);
    auto local = SocketAddress::local_of(c);
    std::optional<proc_sockets::TcpSocket> client;
    if (peer && local) client = proc_sockets::tcp_socket(*peer, *local);
    const uint32_t account = client ? client->uid : kUnknownAccount;
    const bool other = account != own;

    auto shared = shared_;
    uint64_t serial;
    {
      std::lock_guard lk(shared->mu);
      auto& reading = shared->reading[account];
      // The account's oldest unfinished connection gives way; its reader
      // wakes to a closed socket and ends.
      while (!reading.empty() && reading.size() >= std::max<size_t>(limits_.max_reading_per_account, 1)) {
        ::shutdown(reading.front().fd, SHUT_RDWR);
        reading.pop_front();
      }
      serial = ++shared->serial;
      reading.push_back({serial, c});
    }
    // Until this returns, the reader owns the descriptor but the table still
    // names it, so it stays open (and its number unused by another).
    auto done_reading = [shared, account, serial] {
      std::lock_guard lk(shared->mu);
      auto it = shared->reading.find(account);
      if (it == shared->reading.end()) return;
      std::erase_if(it->second, [&](const Reading& r) { return r.serial == serial; });
      if (it->second.empty()) shared->reading.erase(it);
    };
    if (!start_named_thread("hook-conn", [shared, limits = limits_, port = port_, handler = other_, other, client, peer,
                                          local, done_reading, conn = std::move(conn)]() mutable {
          auto got = read_request(conn.get(), limits, other);
          done_reading();
          if (!got.request) {
            if (got.refusal) send_all(conn.get(), http_response_text(got.refusal, {}, {}));
            return;
          }
          HttpRequest& req = *got.request;
          req.peer = peer;
          req.local = local;
          if (client) {
            req.peer_uid = client->uid;
            req.peer_inode = client->inode;
          }
          req.other_account = other;
          if (!from_this_site(req, port)) {
            send_all(conn.get(), http_response_text(403, {}, {}));
            return;
          }
          if (other) {
            HttpExchange exchange(std::move(req), std::move(conn), nullptr);
            handler(exchange);
            return;
          }
          if (shared->in_flight->fetch_add(1) >= limits.max_in_flight) {
            shared->in_flight->fetch_sub(1);
            send_all(conn.get(), http_response_text(503, {}, {}));
            return;
          }
          auto exchange = std::make_unique<HttpExchange>(std::move(req), std::move(conn), shared->in_flight);
          std::lock_guard lk(shared->mu);
          shared->ready.push_back(std::move(exchange));
          shared->cv.notify_one();
        })) {
      // No thread for this connection: it is closed unanswered.
      done_reading();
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

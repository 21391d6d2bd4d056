#include "features/companion/client/socket_http.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "base/failure.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

timeval to_timeval(std::chrono::nanoseconds d) {
  auto us = std::chrono::ceil<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

std::string refused(const std::string& path, std::string_view why) {
  return "Ondrel's socket " + path + " was not used: " + std::string(why) + ".";
}

// Running out of time reads as a receive time-out does.
std::string timed_out() { return errno_text(EAGAIN); }

// Waits until `fd` is ready for `events`, at most until the deadline.
std::expected<void, std::string> wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::unexpected(timed_out());
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return std::unexpected(errno_text(errno));
  }
}

}  // namespace

std::optional<uint64_t> parse_hex(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes,
                                           std::chrono::steady_clock::time_point deadline) {
  size_t off = 0;
  while (off < bytes.size()) {
    if (auto ready = wait_ready(fd, POLLOUT, deadline); !ready) return ready;
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(errno_text(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

std::optional<uint64_t> parse_unsigned_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::string> socket_refusal(const std::string& path) {
  if (!path.starts_with('/')) return refused(path, "the path is not absolute");
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;  // nothing there: connecting fails quietly
  if (!S_ISSOCK(st.st_mode)) return refused(path, "it is not a socket");
  if (st.st_uid != ::geteuid()) return refused(path, "it belongs to another account");
  std::string folder = std::filesystem::path(path).parent_path().string();
  struct stat dir{};
  if (::stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return refused(path, "its folder cannot be read");
  if (dir.st_uid != ::geteuid()) return refused(path, "its folder belongs to another account");
  if ((dir.st_mode & 022) != 0) return refused(path, "other accounts can change its folder");
  return std::nullopt;
}

std::expected<UniqueFd, std::optional<std::string>> open_service_socket(const std::string& path,
                                                                        std::chrono::nanoseconds read_limit) {
  if (auto why = socket_refusal(path)) return std::unexpected(why);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return std::unexpected(std::nullopt);
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(std::nullopt);
  // A zero duration would mean "no time-out" to the system.
  if (read_limit <= std::chrono::nanoseconds::zero()) return std::unexpected(std::nullopt);
  // Set before connecting: the send time-out is also how long connect()
  // waits on a daemon whose backlog is full because it accepts no one.
  timeval rcv = to_timeval(read_limit);
  timeval snd = to_timeval(std::min<std::chrono::nanoseconds>(read_limit, kSocketWriteLimit));
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0)
    return std::unexpected(std::nullopt);
  int rc;
  do rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(std::nullopt);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid())
    return std::unexpected(refused(path, "the process behind it runs under another account"));
  return fd;
}

std::string write_http_request(std::string_view method, std::string_view path, const std::optional<std::string>& body,
                               std::string_view accept, const Headers& extra) {
  std::string r;
  r.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  r.append("Host: localhost\r\n");
  r.append("Accept: ").append(accept).append("\r\n");
  r.append("User-Agent: ondrel-cloud-desktop\r\n");
  r.append("Connection: close\r\n");
  for (const auto& [name, value] : extra) {
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos) continue;
    if (value.find_first_of("\r\n") != std::string::npos) continue;
    r.append(name).append(": ").append(value).append("\r\n");
  }
  if (body) {
    r.append("Content-Type: application/json\r\n");
    r.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
  }
  r.append("\r\n");
  if (body) r.append(*body);
  return r;
}

std::expected<bool, std::string> BufferedReader::fill() {
  for (;;) {
    // The deadline, not the socket's receive time-out, decides: that one
    // starts again with every byte.
    TRY(wait_ready(fd_, POLLIN, deadline_));
    ssize_t n = ::recv(fd_, buf_, sizeof buf_, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(errno_text(errno));
    }
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return n > 0;
  }
}

std::expected<std::string, std::string> BufferedReader::read_line(size_t limit, std::string_view too_long) {
  std::string line;
  for (;;) {
    if (pos_ == len_) {
      auto more = TRY(fill());
      if (!more) return line;
    }
    const char* start = buf_ + pos_;
    const void* lf = std::memchr(start, '\n', len_ - pos_);
    size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : len_ - pos_;
    if (take > limit - line.size()) return std::unexpected(std::string(too_long));
    line.append(start, take);
    pos_ += take;
    if (lf) return line;
  }
}

std::expected<void, std::string> BufferedReader::read_exact(size_t n, std::string& into) {
  while (n > 0) {
    if (pos_ == len_) {
      auto more = TRY(fill());
      if (!more) return std::unexpected(std::string("the answer ended early"));
    }
    size_t take = std::min(n, len_ - pos_);
    into.append(buf_ + pos_, take);
    pos_ += take;
    n -= take;
  }
  return {};
}

std::expected<void, std::string> BufferedReader::read_to_end(size_t limit, std::string& into) {
  size_t got = 0;
  while (got < limit) {
    if (pos_ == len_) {
      auto more = TRY(fill());
      if (!more) return {};
    }
    size_t take = std::min(limit - got, len_ - pos_);
    into.append(buf_ + pos_, take);
    pos_ += take;
    got += take;
  }
  return {};
}

std::expected<HttpHead, std::string> read_http_head(BufferedReader& reader) {
  auto status_line = TRY(reader.read_line(kMaxHeadLine, "status line too long"));
  size_t head_bytes = status_line.size();
  std::string_view sl = status_line;
  // The second word, words split at runs of white space.
  std::optional<uint64_t> code;
  {
    size_t i = 0;
    int word = 0;
    while (i < sl.size()) {
      while (i < sl.size() && std::isspace(static_cast<unsigned char>(sl[i]))) ++i;
      if (i >= sl.size()) break;
      size_t j = i;
      while (j < sl.size() && !std::isspace(static_cast<unsigned char>(sl[j]))) ++j;
      if (++word == 2) {
        code = parse_unsigned_decimal(sl.substr(i, j - i));
        break;
      }
      i = j;
    }
  }
  if (!code || *code > UINT16_MAX) return std::unexpected("bad status line: " + std::string(text::trim(sl)));
  HttpHead head;
  head.status = static_cast<uint16_t>(*code);
  for (;;) {
    auto line = TRY(reader.read_line(kMaxHeadLine, "header line too long"));
    if (line.empty()) return std::unexpected(std::string("connection closed in headers"));
    head_bytes += line.size();
    if (head_bytes > kMaxHeadBytes) return std::unexpected(std::string("headers too large"));
    std::string_view t = text::trim(line);
    if (t.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = text::ascii_lower(text::trim(std::string_view(line).substr(0, colon)));
    head.headers[name] = std::string(text::trim(std::string_view(line).substr(colon + 1)));
  }
  return head;
}

SocketResult socket_http_request(const std::string& socket, std::string_view method, std::string_view path,
                                 const std::optional<std::string>& body, std::chrono::nanoseconds read_limit,
                                 const Headers& extra) {
  const auto deadline = std::chrono::steady_clock::now() + read_limit;
  auto fd = open_service_socket(socket, read_limit);
  if (!fd) return std::unexpected(SocketFailure{fd.error()});
  auto fail = [](std::string text) { return std::unexpected(SocketFailure{std::move(text)}); };
  if (auto w = write_all(fd->get(), write_http_request(method, path, body, "application/json", extra), deadline); !w)
    return fail(w.error());

  BufferedReader reader(fd->get(), deadline);
  auto head = read_http_head(reader);
  if (!head) return fail(head.error());

  SocketAnswer answer{head->status, {}};
  auto te = head->headers.find("transfer-encoding");
  auto cl = head->headers.find("content-length");
  if (te != head->headers.end() && text::ascii_lower(te->second).find("chunked") != std::string::npos) {
    for (;;) {
      auto size_line = reader.read_line(kMaxChunkLine, "bad chunk size");
      if (!size_line) return fail(size_line.error());
      std::string_view t = text::trim(*size_line);
      t = t.substr(0, t.find(';'));
      auto size = parse_hex(t);
      if (!size) return fail("bad chunk size");
      if (*size == 0) break;
      if (*size > kMaxAnswerBytes - answer.body.size()) return fail("answer too large");
      if (auto r = reader.read_exact(static_cast<size_t>(*size), answer.body); !r) return fail(r.error());
      if (auto r = reader.read_line(kMaxChunkLine, "bad chunk size"); !r) return fail(r.error());
    }
  } else if (auto length = cl != head->headers.end() ? parse_unsigned_decimal(cl->second) : std::nullopt) {
    if (*length > kMaxAnswerBytes) return fail("answer too large");
    if (auto r = reader.read_exact(static_cast<size_t>(*length), answer.body); !r) return fail(r.error());
  } else {
    // Without framing the answer runs to the end of the stream; one that
    // goes past the ceiling is refused rather than cut short unnoticed.
    if (auto r = reader.read_to_end(kMaxAnswerBytes + 1, answer.body); !r) return fail(r.error());
    if (answer.body.size() > kMaxAnswerBytes) return fail("answer too large");
  }
  return answer;
}

std::string percent_encode_query(std::string_view text) { return ondrel::text::percent_encode_unreserved(text); }

}  // namespace ondrel

/*
 * Writes an HTTP/1.1 request and reads its answer over a socket that is already connected. Every
 * send and receive is non-blocking and comes after wait_ready, which alone decides how long to
 * wait. write_http_request builds the bytes and write_all sends them; read_http_answer then takes
 * the head through read_http_head and the body by its framing, both from the same BufferedReader.
 * That reader must be kept for the whole answer, as its buffer may already hold body bytes when
 * the head ends.
 */
#include "base/http_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/failure.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace {

std::string error_words(const HttpClientLimits& limits, int err) {
  return limits.error_text ? limits.error_text(err) : std::string(std::strerror(err));
}

// Waits until `fd` is ready for `events` within the limits; running out of
// time reads as the limits' time-out.
std::expected<void, std::string> wait_ready(int fd, short events, const HttpClientLimits& limits) {
  // With each_read set, the time starts anew at every call and `deadline` is ignored. The end is
  // fixed before the loop, so signals that interrupt poll do not extend it.
  const bool each = limits.each_read.has_value();
  const auto deadline = each ? std::chrono::steady_clock::now() + *limits.each_read : limits.deadline;
  const bool unbounded = (each && events == POLLOUT) || deadline == std::chrono::steady_clock::time_point::max();
  for (;;) {
    int wait = -1;
    if (!unbounded) {
      // Rounded up: with 0.4 ms left, poll waits 1 ms instead of spinning with a wait of 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::unexpected(error_words(limits, limits.timed_out));
      // poll takes an int; a longer wait is cut to INT_MAX and the loop goes round again.
      wait = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, wait);
    // Also true for a hang-up or a socket error, which the caller's send or recv then reports. A
    // result of 0 goes round to the time check above.
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return std::unexpected(error_words(limits, errno));
  }
}

}  // namespace

// "1f" gives 1, then 1 * 16 + 15 = 31. An empty string, a lone "+" or any other character gives
// nullopt.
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
    // A value above this has bits in its top four, which the shift would lose. Leading zeros do
    // not count towards the size.
    if (v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes, const HttpClientLimits& limits) {
  size_t off = 0;
  while (off < bytes.size()) {
    if (auto ready = wait_ready(fd, POLLOUT, limits); !ready) return ready;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. MSG_DONTWAIT
    // keeps a send larger than the free buffer space from blocking past the limits; the rest goes
    // out on later rounds.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(error_words(limits, errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes,
                                           std::chrono::steady_clock::time_point deadline) {
  HttpClientLimits limits;
  limits.deadline = deadline;
  return write_all(fd, bytes, limits);
}

std::optional<uint64_t> parse_unsigned_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d without computing it: after 1844674407370955161 the digit 5 just fits,
    // giving UINT64_MAX, and 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string write_http_request(std::string_view method, std::string_view path, const std::optional<std::string>& body,
                               std::string_view accept, const Headers& extra, const HttpRequestHead& head) {
  std::string r;
  r.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  r.append("Host: ").append(head.host).append("\r\n");
  r.append("Accept: ").append(accept).append("\r\n");
  if (!head.user_agent.empty()) r.append("User-Agent: ").append(head.user_agent).append("\r\n");
  // Asks the peer to close after its answer, which is what ends a body without framing in
  // read_to_end.
  r.append("Connection: close\r\n");
  for (const auto& [name, value] : extra) {
    // A line break would start a header line of its own, and a colon in the name would move the
    // split between name and value. Such a pair is skipped without an error.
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

// Overwrites the buffer, so it may be called only once pos_ has reached len_. At the end of the
// stream both become 0, and a later read asks the socket again.
std::expected<bool, std::string> BufferedReader::fill() {
  for (;;) {
    // The limits decide, by poll: the socket's own time-outs play no part.
    TRY(wait_ready(fd_, POLLIN, limits_));
    ssize_t n = ::recv(fd_, buf_, sizeof buf_, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(error_words(limits_, errno));
    }
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return n > 0;
  }
}

// If the stream ends in mid-line, the part read so far is returned without a line feed.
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
    // `line` stays within `limit`, so the subtraction cannot wrap. With a limit of 8 and 6 bytes
    // held, 3 more are refused before they are appended.
    if (take > limit - line.size()) return std::unexpected(std::string(too_long));
    line.append(start, take);
    pos_ += take;
    if (lf) return line;
  }
}

// Has no limit of its own: read_http_answer checks the size first. On failure `into` keeps the
// bytes already appended.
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

// Reaching `limit` is a success too, and does not tell whether more would follow.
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
      // "HTTP/1.1 200 OK" gives "200"; neither the first word nor the reason text is checked.
      if (++word == 2) {
        code = parse_unsigned_decimal(sl.substr(i, j - i));
        break;
      }
      i = j;
    }
  }
  // The status is kept in 16 bits, so a number above 65535 is refused rather than cut.
  if (!code || *code > UINT16_MAX) return std::unexpected("bad status line: " + std::string(text::trim(sl)));
  HttpHead head;
  head.status = static_cast<uint16_t>(*code);
  for (;;) {
    auto line = TRY(reader.read_line(kMaxHeadLine, "header line too long"));
    // A blank line still holds its line end, so an empty string can only mean that the stream
    // ended before the headers did.
    if (line.empty()) return std::unexpected(std::string("connection closed in headers"));
    head_bytes += line.size();
    if (head_bytes > kMaxHeadBytes) return std::unexpected(std::string("headers too large"));
    std::string_view t = text::trim(line);
    if (t.empty()) break;
    auto colon = line.find(':');
    // A line without a colon is skipped, though its bytes count towards the total.
    if (colon == std::string::npos) continue;
    std::string name = text::ascii_lower(text::trim(std::string_view(line).substr(0, colon)));
    // A repeated name keeps its last value. Lower-case names are what let read_http_answer find
    // its two headers.
    head.headers[name] = std::string(text::trim(std::string_view(line).substr(colon + 1)));
  }
  return head;
}

std::expected<HttpClientAnswer, std::string> read_http_answer(BufferedReader& reader, size_t max_body) {
  auto head = TRY(read_http_head(reader));
  auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
  HttpClientAnswer answer{head.status, {}};
  auto te = head.headers.find("transfer-encoding");
  auto cl = head.headers.find("content-length");
  // Chunked framing wins over a Content-Length sent with it. The search is for a part of the
  // value, so "gzip, chunked" matches, and the body is returned still compressed.
  if (te != head.headers.end() && text::ascii_lower(te->second).find("chunked") != std::string::npos) {
    for (;;) {
      auto size_line = reader.read_line(kMaxChunkLine, "bad chunk size");
      if (!size_line) return fail(size_line.error());
      std::string_view t = text::trim(*size_line);
      // Cuts off chunk extensions: "1a;x=y" leaves "1a", which is 26 bytes.
      t = t.substr(0, t.find(';'));
      auto size = parse_hex(t);
      if (!size) return fail("bad chunk size");
      // The chunk of size 0 ends the body; trailer lines after it stay unread, as the connection
      // serves one request.
      if (*size == 0) break;
      // The body stays within max_body, so the subtraction cannot wrap, and the size is checked
      // before any of the chunk is read.
      if (*size > max_body - answer.body.size()) return fail("answer too large");
      if (auto r = reader.read_exact(static_cast<size_t>(*size), answer.body); !r) return fail(r.error());
      // Takes the line end that follows the chunk's data; left in place, it would be read as the
      // next size line.
      if (auto r = reader.read_line(kMaxChunkLine, "bad chunk size"); !r) return fail(r.error());
    }
  } else if (auto length = cl != head.headers.end() ? parse_unsigned_decimal(cl->second) : std::nullopt) {
    if (*length > max_body) return fail("answer too large");
    if (auto r = reader.read_exact(static_cast<size_t>(*length), answer.body); !r) return fail(r.error());
  } else {
    // Without framing the answer runs to the end of the stream, of which
    // the first `max_body` bytes are read and the rest left unread.
    if (auto r = reader.read_to_end(max_body, answer.body); !r) return fail(r.error());
  }
  return answer;
}

}  // namespace ondrel

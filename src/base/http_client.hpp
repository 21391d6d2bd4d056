// HTTP/1.1 over a connected stream socket: one request per connection,
// written at once, and the answer read through one buffer, by chunked or
// Content-Length framing or to the end of the stream. What the caller
// connects to, how long it may wait and how a failure of the system reads
// are the caller's: its limits say so.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The answer's head: a status or header line of at most 8 KiB, the whole
// head at most 64 KiB. Real heads are a few hundred bytes; the caps keep a
// peer that never ends a line, or never ends its headers, from growing the
// client's memory.
inline constexpr size_t kMaxHeadLine = 8u << 10;
inline constexpr size_t kMaxHeadBytes = 64u << 10;
// A chunk-size line (hexadecimal size, extensions, line end) of at most
// 1 KiB.
inline constexpr size_t kMaxChunkLine = 1u << 10;

// How long each wait for the peer may last, and the words of a failure.
struct HttpClientLimits {
  // Every wait (to send, to read) ends by this time: the whole exchange is
  // bounded, so a peer that answers a byte at a time cannot hold the
  // caller past it.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Instead, each wait for the peer's next bytes ends this long after it
  // began, and sending waits as long as the peer takes.
  std::optional<std::chrono::nanoseconds> each_read;
  // The text of a failed system call; none for the system's own words.
  std::string (*error_text)(int err) = nullptr;
  // The error a wait that ran out of time reads as.
  int timed_out = EAGAIN;
};

// Who the request names as its server and itself.
struct HttpRequestHead {
  std::string_view host = "localhost";
  std::string_view user_agent = "ondrel-cloud-desktop";  // empty: none sent
};

struct HttpHead {
  uint16_t status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct HttpClientAnswer {
  uint16_t status = 0;
  std::string body;
};

// The request as bytes; extra headers with an unsafe name or value are left
// out. A body (even empty) adds the JSON content type and its length.
std::string write_http_request(std::string_view method, std::string_view path, const std::optional<std::string>& body,
                               std::string_view accept, const Headers& extra, const HttpRequestHead& head = {});

// Sends every byte within the limits (a send interrupted by a signal is
// repeated), else fails with the limits' words.
std::expected<void, std::string> write_all(int fd, std::string_view bytes, const HttpClientLimits& limits);
// The same by one deadline, failing with the system's time-out text.
std::expected<void, std::string> write_all(int fd, std::string_view bytes,
                                           std::chrono::steady_clock::time_point deadline);

// Reads through one 8 KiB buffer from a connected socket; every read ends
// within the limits, else fails with their words.
class BufferedReader {
 public:
  BufferedReader(int fd, const HttpClientLimits& limits) : fd_(fd), limits_(limits) {}
  // Up to and including the line feed, at most `limit` bytes (else the
  // error `too_long`, with no more than `limit` bytes read); empty at the
  // end of the stream.
  std::expected<std::string, std::string> read_line(size_t limit, std::string_view too_long);
  // Exactly n bytes appended to `into`.
  std::expected<void, std::string> read_exact(size_t n, std::string& into);
  // To the end of the stream, at most `limit` bytes appended to `into`.
  std::expected<void, std::string> read_to_end(size_t limit, std::string& into);

 private:
  std::expected<bool, std::string> fill();  // false at the end of the stream
  int fd_;
  HttpClientLimits limits_;
  char buf_[8192];
  size_t pos_ = 0, len_ = 0;
};

// The status line and headers, within `kMaxHeadLine` a line and
// `kMaxHeadBytes` in all.
std::expected<HttpHead, std::string> read_http_head(BufferedReader& reader);

// The head, then the body by its framing: a chunked or Content-Length body
// above `max_body` bytes fails with "answer too large", an unframed one
// gives its first `max_body` bytes.
std::expected<HttpClientAnswer, std::string> read_http_answer(BufferedReader& reader, size_t max_body);

// An optional "+" then hexadecimal digits, within 64 bits.
std::optional<uint64_t> parse_hex(std::string_view s);

// An optional "+" then decimal digits, within 64 bits.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view s);

}  // namespace ondrel

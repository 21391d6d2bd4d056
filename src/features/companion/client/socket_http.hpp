// HTTP/1.1 over the companion daemon's Unix socket: one request per
// connection, written at once; the answer read by chunked or Content-Length
// framing or to the end of the stream, at most 64 MiB. The whole exchange
// (connecting, sending, reading) ends by one deadline, so a daemon that
// answers a byte at a time cannot hold a caller past its limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.hpp"

namespace ondrel {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr size_t kMaxAnswerBytes = 64u << 20;
inline constexpr std::chrono::seconds kSocketWriteLimit{5};
// The answer's head: a status or header line of at most 8 KiB, the whole
// head at most 64 KiB. Real heads are a few hundred bytes; the caps keep a
// daemon that never ends a line, or never ends its headers, from growing
// the client's memory.
inline constexpr size_t kMaxHeadLine = 8u << 10;
inline constexpr size_t kMaxHeadBytes = 64u << 10;
// A chunk-size line (hexadecimal size, extensions, line end) of at most
// 1 KiB.
inline constexpr size_t kMaxChunkLine = 1u << 10;

struct SocketAnswer {
  uint16_t status = 0;
  std::string body;
};

// A broken exchange: no text when nothing accepted the connection (the
// daemon is not there), else what broke.
struct SocketFailure {
  std::optional<std::string> text;
};

using SocketResult = std::expected<SocketAnswer, SocketFailure>;

struct HttpHead {
  uint16_t status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
};

// Whether `path` may be talked to: absolute, a socket of this account (not
// followed when it is a link) in a folder of this account that no one else
// can write to. None when it may, else the sentence of the refusal.
std::optional<std::string> socket_refusal(const std::string& path);

// Connects with the read limit as the receive time-out and the smaller of
// the read limit and 5 seconds as the send time-out, which also bounds the
// wait for a daemon that takes no connection; after `socket_refusal` and
// with the peer checked to run under this account. The error is none when
// nothing accepted (or a time-out could not be set), else the refusal's
// sentence.
std::expected<UniqueFd, std::optional<std::string>> open_service_socket(const std::string& path,
                                                                        std::chrono::nanoseconds read_limit);

// The request as bytes; extra headers with an unsafe name or value are left
// out. A body (even empty) adds the JSON content type and its length.
std::string write_http_request(std::string_view method, std::string_view path, const std::optional<std::string>& body,
                               std::string_view accept, const Headers& extra);

// Reads through one 8 KiB buffer from a connected socket; every read ends
// by the deadline, else fails with the system's time-out text.
class BufferedReader {
 public:
  BufferedReader(int fd, std::chrono::steady_clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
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
  std::chrono::steady_clock::time_point deadline_;
  char buf_[8192];
  size_t pos_ = 0, len_ = 0;
};

// The status line and headers, within `kMaxHeadLine` a line and
// `kMaxHeadBytes` in all.
std::expected<HttpHead, std::string> read_http_head(BufferedReader& reader);

// One exchange with "Accept: application/json", all of it within
// `read_limit`.
SocketResult socket_http_request(const std::string& socket, std::string_view method, std::string_view path,
                                 const std::optional<std::string>& body, std::chrono::nanoseconds read_limit,
                                 const Headers& extra = {});

// An optional "+" then hexadecimal digits, within 64 bits.
std::optional<uint64_t> parse_hex(std::string_view s);

// Sends every byte by the deadline (a send interrupted by a signal is
// repeated), else fails with the system's time-out text.
std::expected<void, std::string> write_all(int fd, std::string_view bytes,
                                           std::chrono::steady_clock::time_point deadline);

// An optional "+" then decimal digits, within 64 bits.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view s);

// Letters, digits, "-", ".", "_" and "~" stay; every other byte becomes
// "%" and two upper-case hexadecimal digits.
std::string percent_encode_query(std::string_view text);

}  // namespace ondrel

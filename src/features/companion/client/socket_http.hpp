// HTTP/1.1 over the companion daemon's Unix socket: one request per
// connection, written at once; the answer read by chunked or Content-Length
// framing or to the end of the stream, at most 64 MiB.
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

// Connects with the read limit as the receive time-out and 5 seconds as the
// send time-out, after `socket_refusal` and with the peer checked to run
// under this account. The error is none when nothing accepted (or a time-out
// could not be set), else the refusal's sentence.
std::expected<UniqueFd, std::optional<std::string>> open_service_socket(const std::string& path,
                                                                        std::chrono::nanoseconds read_limit);

// The request as bytes; extra headers with an unsafe name or value are left
// out. A body (even empty) adds the JSON content type and its length.
std::string write_http_request(std::string_view method, std::string_view path, const std::optional<std::string>& body,
                               std::string_view accept, const Headers& extra);

// Reads through one 8 KiB buffer from a connected socket.
class BufferedReader {
 public:
  explicit BufferedReader(int fd) : fd_(fd) {}
  // Up to and including the line feed; empty at the end of the stream.
  std::expected<std::string, std::string> read_line();
  // Exactly n bytes appended to `into`.
  std::expected<void, std::string> read_exact(size_t n, std::string& into);
  // To the end of the stream, at most `limit` bytes appended to `into`.
  std::expected<void, std::string> read_to_end(size_t limit, std::string& into);

 private:
  std::expected<bool, std::string> fill();  // false at the end of the stream
  int fd_;
  char buf_[8192];
  size_t pos_ = 0, len_ = 0;
};

std::expected<HttpHead, std::string> read_http_head(BufferedReader& reader);

// One exchange with "Accept: application/json".
SocketResult socket_http_request(const std::string& socket, std::string_view method, std::string_view path,
                                 const std::optional<std::string>& body, std::chrono::nanoseconds read_limit,
                                 const Headers& extra = {});

// An optional "+" then hexadecimal digits, within 64 bits.
std::optional<uint64_t> parse_hex(std::string_view s);

// Sends every byte (a send interrupted by a signal is repeated).
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// An optional "+" then decimal digits, within 64 bits.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view s);

// Letters, digits, "-", ".", "_" and "~" stay; every other byte becomes
// "%" and two upper-case hexadecimal digits.
std::string percent_encode_query(std::string_view text);

}  // namespace ondrel

// HTTP/1.1 over the companion daemon's Unix socket (base/http_client): the
// answer at most 64 MiB, and the whole exchange (connecting, sending,
// reading) ends by one deadline, so a daemon that answers a byte at a time
// cannot hold a caller past its limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "base/http_client.hpp"

namespace ondrel {

inline constexpr size_t kMaxAnswerBytes = 64u << 20;
inline constexpr std::chrono::seconds kSocketWriteLimit{5};

using SocketAnswer = HttpClientAnswer;

// A broken exchange: no text when nothing accepted the connection (the
// daemon is not there), else what broke.
struct SocketFailure {
  std::optional<std::string> text;
};

using SocketResult = std::expected<SocketAnswer, SocketFailure>;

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

// One exchange with "Accept: application/json", all of it within
// `read_limit`.
SocketResult socket_http_request(const std::string& socket, std::string_view method, std::string_view path,
                                 const std::optional<std::string>& body, std::chrono::nanoseconds read_limit,
                                 const Headers& extra = {});

// Letters, digits, "-", ".", "_" and "~" stay; every other byte becomes
// "%" and two upper-case hexadecimal digits.
std::string percent_encode_query(std::string_view text);

}  // namespace ondrel

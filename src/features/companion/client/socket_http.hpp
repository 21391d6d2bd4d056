// HTTP/1.1 over the companion daemon's Unix socket (base/http_client): the
// answer at most 64 MiB, the request written within 5 seconds, and each
// read of the answer within the caller's read limit.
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

// Whether the socket at `path` (a link followed) and the folder it lies in
// belong to this account.
bool socket_of_this_account(const std::string& path);

// Connects with the read limit as the receive time-out and 5 seconds as the
// send time-out, which also bounds the wait for a daemon that takes no
// connection; only to a socket of this
// account (`socket_of_this_account`) with a process of this account behind
// it. None when nothing accepted, the socket or its process belongs to
// another account, or a time-out could not be set.
std::optional<UniqueFd> open_service_socket(const std::string& path, std::chrono::nanoseconds read_limit);

// One exchange with "Accept: application/json": the request written within
// 5 seconds, then every wait for the answer's next bytes within
// `read_limit`; running out of time fails with the system's time-out text.
SocketResult socket_http_request(const std::string& socket, std::string_view method, std::string_view path,
                                 const std::optional<std::string>& body, std::chrono::nanoseconds read_limit,
                                 const Headers& extra = {});

// Letters, digits, "-", ".", "_" and "~" stay; every other byte becomes
// "%" and two upper-case hexadecimal digits.
std::string percent_encode_query(std::string_view text);

}  // namespace ondrel

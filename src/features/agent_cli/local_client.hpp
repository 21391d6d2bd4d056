// The command-line modes' way to the running application: one JSON body
// posted to 127.0.0.1 over base/http_client, the whole answer read (up to
// kMaxLocalAnswer), and above it an MCP sender that keeps the session id
// the application gave and, when the application no longer knows it (a
// restart), opens a new session with the saved initialize and repeats the
// message once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_client.hpp"

namespace ondrel {

using HeaderPairs = Headers;

struct LocalAnswer {
  std::string status;
  std::string body;
  std::optional<std::string> session;
};

struct McpSessionState {
  std::optional<std::string> session_id;
  std::optional<std::string> initialize_body;
};

// The most of an answer that is read; a longer one is an error.
inline constexpr size_t kMaxLocalAnswer = 64 * 1024 * 1024;

// "not running" (code refused) when nothing listens on the port; an answer
// longer than kMaxLocalAnswer is a failure that says so.
std::expected<LocalAnswer, Failure> post_local_endpoint(uint16_t port, std::string_view path,
                                                        const HeaderPairs& headers, std::string_view body,
                                                        std::chrono::seconds read_limit = std::chrono::seconds(660));

// Sends one message (or batch) unchanged and gives the answer body ("" for
// a 202), or the failure (as post_local_endpoint's).
std::expected<std::string, Failure> post_mcp_message(McpSessionState& state, uint16_t port, std::string_view path,
                                                     const HeaderPairs& headers, std::string_view body);

HeaderPairs with_session_header(const McpSessionState& state, const HeaderPairs& headers, bool initialize);

// Decodes a chunked body; the error names what was wrong.
std::expected<std::string, std::string> decode_chunked(std::string_view rest);
// Parses a whole answer as read from the connection.
std::expected<LocalAnswer, std::string> parse_local_answer(std::string_view raw);

}  // namespace ondrel

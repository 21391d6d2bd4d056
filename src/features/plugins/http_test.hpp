// Servers defined by an address: every request is one run of curl, which
// reads its whole request as a configuration on standard input and prints
// the response head and body. On top: one JSON-RPC exchange with a
// streamable-HTTP server, the server-sent-events reader, the sentences for
// failed statuses, and the older SSE transport's test.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "base/curl_config.hpp"
#include "base/process.hpp"
#include "features/plugins/servers.hpp"
#include "features/plugins/test_exchange.hpp"

namespace ondrel::plugins {

inline constexpr std::chrono::seconds kHttpTestLimit{15};
inline constexpr size_t kHttpAnswerLimit = 4'194'304;

using ::ondrel::curl_config_quote;

struct CurlChild {
  process::Child child;
  Receiver<std::string> lines;
};
// Starts curl for one request; the error is a sentence.
std::expected<CurlChild, std::string> run_curl(const std::string& address, const std::string& method,
                                               const Pairs& headers, const std::optional<std::string>& body,
                                               uint64_t max_time);
// The configuration text handed to curl.
std::string curl_config(const std::string& address, const std::string& method, const Pairs& headers,
                        const std::optional<std::string>& body, uint64_t max_time);

struct ResponseHead {
  uint16_t status = 0;
  std::map<std::string, std::string> headers;  // names trimmed, lower case
};
std::expected<ResponseHead, std::string> read_response_head(CurlChild& curl, TestClock::time_point deadline);

std::string http_status_text(unsigned status);

struct HttpAnswer {
  std::optional<Json> answer;
  std::optional<std::string> session_id;
};
std::expected<HttpAnswer, std::string> http_exchange(const std::string& address, const Pairs& headers,
                                                     const std::optional<std::string>& session_id, const Json& message,
                                                     bool answer_expected, uint64_t id, TestClock::time_point deadline);

struct SseEvent {
  std::string name;
  std::string data;
};
std::optional<SseEvent> read_sse_event(CurlChild& curl, TestClock::time_point deadline);

struct HttpTarget {
  std::string address;
  Pairs headers;
};
std::expected<HttpTarget, std::string> prepare_http_target(const ServerRecord& record, const VarMap& vars);

// The test of a streamable-HTTP server: initialize, the initialized
// notification with the session the server gave, tools/list; 15 s in all.
Json run_http_test(const ServerRecord& record, const VarMap& vars);

// The older transport: a GET stream whose "endpoint" event names where to
// post; answers come back on the stream. Nothing is posted to another origin.
struct UrlOrigin {
  std::string scheme, host;
  uint16_t port = 0;
  bool operator==(const UrlOrigin&) const = default;
};
std::optional<UrlOrigin> url_origin(std::string_view address);
std::string resolve_endpoint(std::string_view stream, std::string_view endpoint);
Json probe_sse_server(const ServerRecord& record, const VarMap& vars);

}  // namespace ondrel::plugins

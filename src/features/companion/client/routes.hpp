// Calls to the companion daemon by route kind: the route is looked up in the
// capability document, its path built with the query it accepts, the call
// sent over the socket and its answer sorted into outcomes every caller
// understands ("none" meaning: fall back to the command line).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read.hpp"
#include "features/companion/client/socket_http.hpp"
#include "records/record.hpp"

namespace ondrel {

using Params = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kLocalReadContract = "local-read/1";
inline constexpr std::chrono::seconds kPostReadLimit{25};
inline constexpr std::chrono::seconds kToolCallLimit{60};

// A contract answer: the whole body as text, and whether the status was 2xx.
struct ServiceAnswer {
  std::string text;
  bool ok = false;
};

// The outcome of a POST: None (no service, route or path, no connection
// unless the caller counts it as a failure, or 404/405 without the
// contract), Failed(text) or Answered.
struct ServiceReply {
  enum class Kind { None, Failed, Answered };
  Kind kind = Kind::None;
  std::string message;   // with Failed
  ServiceAnswer answer;  // with Answered
  // The HTTP status: with Answered, with Failed for a body without the
  // contract, and with None for a 404 or 405; else 0.
  uint16_t status = 0;
  static ServiceReply none() { return {}; }
  static ServiceReply failed(std::string m, uint16_t status = 0) { return {Kind::Failed, std::move(m), {}, status}; }
  static ServiceReply answered(ServiceAnswer a, uint16_t status = 0) {
    return {Kind::Answered, {}, std::move(a), status};
  }
};

// The outcome of a timed GET.
struct GetOutcome {
  enum class Kind { Answered, NotOffered, Refused, TimedOut, Failed };
  Kind kind = Kind::NotOffered;
  ServiceAnswer answer;                // Answered
  uint16_t status = 0;                 // Refused
  std::string excerpt;                 // Refused
  std::string body;                    // Refused: the whole body as it came
  std::chrono::nanoseconds limit{0};   // TimedOut
  std::optional<std::string> failure;  // Failed
};

// The kinds whose reads and changes concern one project: the daemon is used
// for them only through a route that takes the project.
bool project_scoped_kind(std::string_view kind);
// A route that takes the project: `project` true, or "project_root" among
// its `params`.
bool route_takes_project(const Json& route);
// The first route of the kind and method; for a project-scoped kind the
// first of them that takes the project.
std::optional<Json> find_route(const Json& capabilities, std::string_view kind, std::string_view method);
std::optional<std::string> route_path(const Json& route, const std::optional<std::string>& id, const Params& params);
// The GET route of the kind, without waiting for a discovery in progress.
std::optional<Json> find_get_route(std::string_view kind);

GetOutcome service_get_path(const std::string& socket, const std::string& request_path, const std::string& label,
                            std::chrono::nanoseconds read_limit);
// The general GET by kind.
GetOutcome service_get(std::string_view kind, const std::optional<std::string>& id, const Params& params,
                       std::chrono::nanoseconds read_limit);
std::optional<ServiceAnswer> service_get_kind_for_intel(std::string_view kind, const std::optional<std::string>& id,
                                                        const Params& params);

// How a POST counts a socket that takes no connection: as no service (the
// caller falls back to the command line) or, where a signed request must
// not be taken for an older service, as a broken exchange.
enum class Unreachable { NotOffered, Failed };

// The answer is awaited `answer_limit` at most.
ServiceReply service_post_kind(std::string_view kind, const Json& body, const Headers& extra = {},
                               std::chrono::nanoseconds answer_limit = kPostReadLimit,
                               Unreachable unreachable = Unreachable::NotOffered);
ServiceReply service_post_kind_path(std::string_view kind, const std::string& path, const Json& body);
ServiceReply service_post_kind_template(std::string_view kind, const std::string& path_template, const std::string& id,
                                        const Json& body);

// POST "/v1/tools/call" {name, arguments, projectRoot?}; the raw exchange.
SocketResult service_tool_call(const std::string& name, const Json& arguments,
                               const std::optional<std::string>& project_root, bool wait);

std::optional<ServiceAnswer> parse_service_answer(uint16_t status, const std::string& body);
// What a policy refusal names: each a short word, left out when the
// service gave none that fits.
struct ServicePolicy {
  std::optional<std::string> cloud_code, member, level, action;

  static constexpr std::string_view record_name = "ServicePolicy";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using P = ServicePolicy;
    constexpr Omit n = Omit::when_none;
    return std::tuple{field("cloud_code", &P::cloud_code, n), field("member", &P::member, n),
                      field("level", &P::level, n), field("action", &P::action, n)};
  }
};

// A refusal as the page reads it: {ok: false, code, error, field?, policy?}
// (the policy only for "policy_denied").
struct ServiceRefusal {
  Always<false> ok;
  std::string code;
  std::string error;
  std::optional<std::string> field;
  std::optional<ServicePolicy> policy;

  static constexpr std::string_view record_name = "ServiceRefusal";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    using R = ServiceRefusal;
    constexpr Omit n = Omit::when_none;
    return std::tuple{required("ok", &R::ok), required("code", &R::code), required("error", &R::error),
                      ondrel::field("field", &R::field, n), ondrel::field("policy", &R::policy, n)};
  }
};

// The refusal read from the answer's `error` object ("refused" without a
// code, `default_message` without a message).
ServiceRefusal service_refusal(const Json& answer, const std::string& default_message);
// The same as JSON.
Json parse_service_error(const Json& answer, const std::string& default_message);
// Whether these capabilities list POST "chat.prepare" for messages of this
// level (2 is a bus post, which needs "bus" among the entry's `kinds`).
bool capabilities_offer_chat_prepare(const Json& capabilities, int level);
// The same for the daemon's capabilities.
bool offers_chat_prepare(int level);

// The body's words joined by one blank, cut at 160 characters with "…".
std::string answer_excerpt(const std::string& body);

}  // namespace ondrel

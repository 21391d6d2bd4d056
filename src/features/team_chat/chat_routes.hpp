// Team chat through the companion daemon's chat routes: which routes it
// offers, reads relayed to the four read routes, the read marker post, and
// the one answer form ("gateway answer") that every chat answer reaches the
// interface in. Paths and parameters always come from the daemon's own
// announcement; only announced parameters are sent.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

bool is_team_chat_route(std::string_view kind);
bool is_team_chat_read(std::string_view kind);

// The team chat routes the companion daemon offers; not ok without its
// capability document (or with the failure's text).
struct ChatRoutes {
  struct Route {
    std::string kind;
    Json method;  // as the daemon gives it, null when it names none
    static constexpr std::string_view record_name = "ChatRoute";
    static constexpr std::size_t array_min = 0;
    static constexpr auto fields() { return std::tuple{field("kind", &Route::kind), field("method", &Route::method)}; }
  };
  bool ok = false;
  std::vector<Route> routes;
  std::optional<std::string> error;

  static constexpr std::string_view record_name = "ChatRoutes";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("ok", &ChatRoutes::ok), field("routes", &ChatRoutes::routes),
                      field("error", &ChatRoutes::error, Omit::when_none)};
  }
};

// {ok, routes: [{kind, method}]}.
ChatRoutes team_chat_offered_answer();
Json team_chat_get_body(const std::string& kind, const std::optional<std::string>& id, const Json& params);
Json team_chat_post_body(const std::string& kind, const Json& body);
// The person's messages must be signed: "post" and "dm" (exactly) are the
// kinds the chat signer takes.
bool is_team_message_kind(std::string_view kind);
// Hands a checked kind to the chat signer; until one is set it is answered
// "signature_required" and nothing leaves.
Json team_chat_send_signed_body(const std::string& kind, const Json& body);
using ChatSigner = std::function<Json(const std::string& kind, const Json& body)>;
void set_chat_signer(ChatSigner signer);

// {ok: true, doc} or the service error / "unknown" forms.
Json read_gateway_answer(std::string_view body, bool success);

}  // namespace ondrel

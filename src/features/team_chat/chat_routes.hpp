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

#include "base/json_read.hpp"

namespace ondrel {

bool is_team_chat_route(std::string_view kind);
bool is_team_chat_read(std::string_view kind);

// {ok, routes: [{kind, method}]}.
Json team_chat_offered_answer();
Json team_chat_get_body(const std::string& kind, const std::optional<std::string>& id, const Json& params);
Json team_chat_post_body(const std::string& kind, const Json& body);
// The person's messages must be signed: a valid kind goes to the chat
// signer; until one is set it is answered "signature_required" and nothing
// leaves.
Json team_chat_send_signed_body(const std::string& kind, const Json& body);
using ChatSigner = std::function<Json(const std::string& kind, const Json& body)>;
void set_chat_signer(ChatSigner signer);

// {ok: true, doc} or the service error / "unknown" forms.
Json read_gateway_answer(std::string_view body, bool success);

}  // namespace ondrel

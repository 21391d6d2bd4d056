/*
 * Relays team chat between the interface and the companion service, and turns the replies into
 * JSON objects with an ok flag. Reads go through team_chat_get_body and the read marker through
 * team_chat_post_body; both check the kind before calling the service and pass an answered call to
 * read_gateway_answer. Messages take a separate way: team_chat_send_signed_body gives them to the
 * signer stored by set_chat_signer, so that must be called first. The signer is shared between
 * threads and guarded by a mutex.
 */
#include "features/team_chat/chat_routes.hpp"

#include <chrono>
#include <mutex>

#include "base/text.hpp"
#include "features/companion/client/routes.hpp"
#include "features/companion/client/service.hpp"

namespace ondrel {

namespace {

constexpr auto kChatLimit = std::chrono::seconds(25);

Json refusal(const char* code, const char* error) { return Json{{"ok", false}, {"code", code}, {"error", error}}; }
Json not_offered() { return Json{{"ok", false}, {"code", "not_offered"}}; }

// Query pairs in the object's order: texts as they are, booleans and
// numbers as their JSON text; null, arrays and objects are left out.
Params query_pairs(const Json& params) {
  Params out;
  if (!params.is_object()) return out;
  for (const auto& [name, value] : params.items()) {
    // Strings are handled apart from the rest because dump() would put JSON quotes around them; a
    // boolean true or a number 5 comes out as plain text.
    if (value.is_string()) {
      out.emplace_back(name, value.get<std::string>());
    } else if (value.is_boolean() || value.is_number()) {
      out.emplace_back(name, value.dump());
    }
  }
  return out;
}

}  // namespace

bool is_team_chat_route(std::string_view kind) {
  for (const char* k : {"chat.channels", "chat.messages", "chat.replies", "chat.mentions", "chat.post", "chat.read",
                        "chat.dm", "chat.prepare"})
    if (kind == k) return true;
  return false;
}

bool is_team_chat_read(std::string_view kind) {
  return kind == "chat.channels" || kind == "chat.messages" || kind == "chat.replies" || kind == "chat.mentions";
}

ChatRoutes team_chat_offered_answer() {
  auto handle = connect_service(false);
  if (!handle || !handle->capabilities.is_object() || handle->capabilities.empty()) return ChatRoutes{};
  ChatRoutes out{true, {}, std::nullopt};
  auto it = handle->capabilities.find("routes");
  if (it != handle->capabilities.end() && it->is_array()) {
    for (const auto& r : *it) {
      // A malformed entry is skipped and the others still count, so ok with an empty list means
      // the service has capabilities but named no readable chat route.
      if (!r.is_object() || !r.contains("kind") || !r["kind"].is_string()) continue;
      if (!is_team_chat_route(r["kind"].get<std::string>())) continue;
      out.routes.push_back({r["kind"].get<std::string>(), r.contains("method") ? r["method"] : Json(nullptr)});
    }
  }
  return out;
}

Json team_chat_get_body(const std::string& kind, const std::optional<std::string>& id, const Json& params) {
  if (!is_team_chat_read(kind)) return refusal("refused", "Not a team chat route.");
  if (!find_get_route(kind)) return not_offered();
  GetOutcome got = service_get(kind, id, query_pairs(params), kChatLimit);
  if (got.kind == GetOutcome::Kind::Answered) return read_gateway_answer(got.answer.text, got.answer.ok);
  return refusal("unknown", "Ondrel did not answer. Try again in a moment.");
}

Json team_chat_post_body(const std::string& kind, const Json& body) {
  // Lets through the read marker alone. chat.post and chat.dm are chat routes too, but are refused
  // here because messages have to be signed.
  if (kind != "chat.read") return refusal("refused", "Not a team chat route.");
  ServiceReply reply = service_post_kind(kind, body);
  switch (reply.kind) {
    case ServiceReply::Kind::None: return not_offered();
    case ServiceReply::Kind::Answered: return read_gateway_answer(reply.answer.text, reply.answer.ok);
    case ServiceReply::Kind::Failed: break;
  }
  return Json{{"ok", false},
              {"code", "unknown"},
              {"error", "Ondrel did not answer (" + reply.message +
                            "). It may have been posted; look before you send it again."}};
}

namespace {
std::mutex g_signer_mu;
ChatSigner g_signer;
}  // namespace

void set_chat_signer(ChatSigner signer) {
  std::lock_guard lk(g_signer_mu);
  g_signer = std::move(signer);
}

bool is_team_message_kind(std::string_view kind) { return kind == "post" || kind == "dm"; }

Json team_chat_send_signed_body(const std::string& kind, const Json& body) {
  // Copied under the lock and called after it is released, so a slow signer does not hold up
  // set_chat_signer, and one that calls it does not deadlock.
  ChatSigner signer;
  {
    std::lock_guard lk(g_signer_mu);
    signer = g_signer;
  }
  if (!signer) return refusal("signature_required", "This build cannot sign team messages yet.");
  return signer(kind, body);
}

Json read_gateway_answer(std::string_view body, bool success) {
  auto doc = json::parse(text::trim(body));
  if (!doc) return refusal("unknown", "Ondrel answered without a document.");
  // A document whose kind is "error" counts as a failure even when the call itself succeeded.
  bool error_kind = doc->is_object() && doc->contains("kind") && (*doc)["kind"] == Json("error");
  if (error_kind || !success) return parse_service_error(*doc, "");
  return Json{{"ok", true}, {"doc", *doc}};
}

}  // namespace ondrel

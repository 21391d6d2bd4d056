// The team chat commands: the routes offered, reads, the read marker and
// signed sends.
#include "app_api/dispatch.hpp"
#include "base/runtime.hpp"
#include "features/team_chat/chat_routes.hpp"

namespace ondrel::team_chat {

namespace {

template <class F, class G>
Json blocking(F&& work, G&& on_fail) {
  try {
    return Runtime::global().block_on(std::forward<F>(work));
  } catch (const std::exception& e) {
    return on_fail(std::string(e.what()));
  } catch (...) {
    return on_fail(std::string("the chat call failed"));
  }
}

Json unknown(const std::string& e) { return Json{{"ok", false}, {"code", "unknown"}, {"error", e}}; }

// The query parameters of a read: an object, kept in its own order; any
// other value is an argument error rather than a read without parameters.
struct QueryParams {
  Json object;

  static std::expected<QueryParams, std::string> read(const Json& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
    return QueryParams{v};
  }
  static std::string ts_type() { return "Record<string, unknown>"; }
};

}  // namespace

void register_commands(Dispatcher& d) {
  d.async("team_chat_offered", {}, []() -> std::expected<ChatRoutes, Failure> {
    try {
      return Runtime::global().block_on([] { return team_chat_offered_answer(); });
    } catch (const std::exception& e) {
      return ChatRoutes{false, {}, std::string(e.what())};
    } catch (...) {
      return ChatRoutes{false, {}, std::string("the chat call failed")};
    }
  });
  d.async("team_chat_get", {"kind", "id", "params"},
          [](std::string kind, std::optional<std::string> id, std::optional<QueryParams> params) -> Answer {
            Json p = params ? std::move(params->object) : Json::object();
            return blocking([&] { return team_chat_get_body(kind, id, p); }, unknown);
          });
  d.async("team_chat_post", {"kind", "body"}, [](std::string kind, Json body) -> Answer {
    return blocking([&] { return team_chat_post_body(kind, body); }, unknown);
  });
  // A kind that is not a team message is refused here, before any work
  // reaches the blocking pool; nothing is signed.
  d.async("team_chat_send_signed", {"kind", "body"}, [](std::string kind, Json body) -> Answer {
    if (!is_team_message_kind(kind)) return Json{{"ok", false}, {"code", "refused"}, {"error", "Not a team message."}};
    return blocking([&] { return team_chat_send_signed_body(kind, body); }, unknown);
  });
}

}  // namespace ondrel::team_chat

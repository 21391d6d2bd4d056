/*
 * Pairs each outgoing request with its response across two threads: the caller stores a Waiter
 * under a fresh id, sends the body and sleeps, while the thread handing in server messages finds
 * that Waiter by id, fills it and wakes the caller. The pending map is guarded by pending_mu, a
 * Waiter's content by its own mutex. Messages that carry a method never reach the pending map;
 * they are answered on the spot, turned into an event or ignored.
 */
#include "features/lsp/server.hpp"

#include <chrono>
#include <vector>

#include "app_api/events.hpp"
#include "base/text.hpp"
#include "features/lsp/languages.hpp"

namespace ondrel::lsp {

namespace {

constexpr size_t kMaxDiagnostics = 2000;
constexpr size_t kMaxMessageChars = 4000;

// Bytes that are not valid UTF-8 become replacement characters; with the library's default handler
// they would throw.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A JSON number written as digits alone: no sign, fraction or exponent. The
// reader keeps every number written with a minus sign as a signed integer,
// "-0" among them, so only the unsigned kind qualifies.
std::optional<uint64_t> plain_number(const Json* v) {
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<uint64_t>();
}

using json::member_at;

}  // namespace

std::string request_body(int64_t id, std::string_view method, const Json& params) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":)" + dump(Json(method)) + R"(,"params":)" +
         dump(params) + "}";
}

std::string notification_body(std::string_view method, const Json& params) {
  return R"({"jsonrpc":"2.0","method":)" + dump(Json(method)) + R"(,"params":)" + dump(params) + "}";
}

std::expected<void, std::string> lsp_notify(LspLink& link, std::string_view method, const Json& params) {
  return link.send(notification_body(method, params));
}

std::expected<Json, std::string> lsp_request(LspServer& server, std::string_view method, const Json& params,
                                             uint32_t limit_s) {
  if (!server.alive.load()) return std::unexpected(std::string(kEnded));
  int64_t id = server.next_id.fetch_add(1);
  // Shared ownership lets handle_lsp_message finish writing to a waiter whose request has just
  // timed out and returned.
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lk(server.pending_mu);
    // The entry must exist before the send: an answer can arrive while send is still returning,
    // and without an entry it would be thrown away.
    server.pending[id] = waiter;
  }
  auto forget = [&] {
    std::lock_guard lk(server.pending_mu);
    server.pending.erase(id);
  };
  if (auto sent = server.link->send(request_body(id, method, params)); !sent) {
    forget();
    return std::unexpected(sent.error());
  }
  std::optional<Json> message;
  {
    std::unique_lock lk(waiter->mu);
    waiter->cv.wait_for(lk, std::chrono::seconds(limit_s), [&] { return waiter->message || waiter->dropped; });
    message = std::move(waiter->message);
  }
  // A time-out and a server that ended meanwhile both come out here. After a drop the entry is
  // already gone and the erase does nothing.
  if (!message) {
    forget();
    return std::unexpected(std::string(kNoAnswer));
  }
  if (auto err = message->find("error"); err != message->end()) {
    const Json* text = member_at(*err, {"message"});
    return std::unexpected(text && text->is_string() ? text->get<std::string>() : std::string("error"));
  }
  auto result = message->find("result");
  return result == message->end() ? Json(nullptr) : *result;
}

void handle_lsp_message(LspServer& server, const Json& message) {
  if (!message.is_object()) return;
  auto method = message.find("method");
  auto id = message.find("id");
  bool has_method = method != message.end() && method->is_string();
  // Must come before the lookup by id: the server numbers its own requests, and its id 3 may equal
  // one of ours.
  if (has_method && id != message.end()) {
    Json result = nullptr;
    // The reply needs one entry per item asked for, so three items get [null,null,null]; other
    // methods get a plain null.
    if (*method == "workspace/configuration") {
      result = Json::array();
      const Json* items = member_at(message, {"params", "items"});
      if (items && items->is_array())
        for (size_t i = 0; i < items->size(); ++i) result.push_back(nullptr);
    }
    Json response = {{"jsonrpc", "2.0"}, {"id", *id}, {"result", result}};
    (void)server.link->send(dump(response));
    return;
  }
  if (has_method) {
    if (*method == "textDocument/publishDiagnostics")
      if (auto event = diagnostics_event(server, message); event && server.sink)
        server.sink(events::lsp_diagnostics, *event);
    return;
  }
  if (id == message.end() || !(id->is_number_integer() || id->is_number_unsigned())) return;
  // A larger value would turn negative in the conversion to int64_t, and ids here count up from 1.
  if (id->is_number_unsigned() && id->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return;
  int64_t n = id->get<int64_t>();
  std::shared_ptr<Waiter> waiter;
  {
    // Removing the entry makes a second response with the same id a no-op. The lock ends with this
    // block, so pending_mu and a waiter's mutex are not held together.
    std::lock_guard lk(server.pending_mu);
    auto it = server.pending.find(n);
    if (it == server.pending.end()) return;
    waiter = it->second;
    server.pending.erase(it);
  }
  std::lock_guard lk(waiter->mu);
  waiter->message = message;
  waiter->cv.notify_all();
}

// All four positions must pass plain_number, so a line of -1 or 3.0 discards the whole diagnostic,
// while a missing or odd severity only falls back to 1.
std::optional<Json> diagnostic_record(const Json& diagnostic) {
  if (!diagnostic.is_object()) return std::nullopt;
  auto range = diagnostic.find("range");
  if (range == diagnostic.end()) return std::nullopt;
  auto line = plain_number(member_at(*range, {"start", "line"}));
  auto character = plain_number(member_at(*range, {"start", "character"}));
  auto end_line = plain_number(member_at(*range, {"end", "line"}));
  auto end_character = plain_number(member_at(*range, {"end", "character"}));
  if (!line || !character || !end_line || !end_character) return std::nullopt;
  auto severity = plain_number(member_at(diagnostic, {"severity"}));
  const Json* message = member_at(diagnostic, {"message"});
  const Json* source = member_at(diagnostic, {"source"});
  Json record = Json::object();
  record["line"] = *line;
  record["character"] = *character;
  record["end_line"] = *end_line;
  record["end_character"] = *end_character;
  record["severity"] = severity.value_or(1);
  record["message"] = message && message->is_string() ? text::first_chars(message->get<std::string>(), kMaxMessageChars)
                                                      : "";
  record["source"] = source && source->is_string() ? source->get<std::string>() : "";
  return record;
}

std::optional<Json> diagnostics_event(const LspServer& server, const Json& notification) {
  Json params = notification.is_object() && notification.contains("params") ? notification["params"] : Json();
  const Json* uri = member_at(params, {"uri"});
  if (!uri || !uri->is_string()) return std::nullopt;
  auto path = uri_to_path(uri->get<std::string>());
  if (!path) return std::nullopt;
  auto relative = project_relative_path(server.root, *path);
  if (!relative) return std::nullopt;
  Json records = Json::array();
  // The limit counts entries looked at, not records kept: with 2100 entries of which 50 among the
  // first 2000 are unusable, 1950 are sent. An empty or missing list still gives an event, which
  // lets the interface clear the file's old diagnostics.
  if (const Json* list = member_at(params, {"diagnostics"}); list && list->is_array())
    for (size_t i = 0; i < list->size() && i < kMaxDiagnostics; ++i)
      if (auto r = diagnostic_record((*list)[i])) records.push_back(std::move(*r));
  Json event = Json::object();
  event["cwd"] = server.key.cwd;
  event["host"] = server.key.host;
  event["path"] = *relative;
  event["diagnostics"] = std::move(records);
  return event;
}

}  // namespace ondrel::lsp

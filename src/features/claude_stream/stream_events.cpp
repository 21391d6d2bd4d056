/*
 * Builds the JSON events that tell a session's listener what Claude is doing, and reads fields out
 * of JSON whose shape is not certain. Each builder starts from typed(), which sets "type", and
 * then adds its own keys. Optional values pass through opt(), so their key stays present with
 * null. Nothing here touches a session or takes a lock; the callers fill, order and emit the
 * events.
 */
#include "features/claude_stream/stream_session.hpp"

namespace ondrel::claude_stream {

// A non-object, a missing key and a value of another type all give the empty string, so {"id": 5}
// reads the same as {}. Callers that must tell these apart use member().
std::string text_field(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> nonempty_text_field(const Json& obj, const char* key) {
  std::string text = text_field(obj, key);
  if (text.empty()) return std::nullopt;
  return text;
}

// The pointer leads into obj and holds only while obj lives unchanged. A key whose value is JSON
// null gives a pointer to that null, not nullptr, so callers still have to test the type.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace ondrel::claude_stream

namespace ondrel::claude_stream::events {

namespace {
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json typed(const char* type) {
  Json e = Json::object();
  e["type"] = type;
  return e;
}
}  // namespace

Json session_start(const std::optional<std::string>& id) {
  Json e = typed("session_start");
  e["agent_session_id"] = opt(id);
  return e;
}

Json turn_start(const std::string& prompt) {
  Json e = typed("turn_start");
  e["prompt"] = prompt;
  return e;
}

Json message(const std::string& text, bool thought) {
  Json e = typed("message");
  e["text"] = text;
  e["thought"] = thought;
  return e;
}

// The input is passed on as it came and may be JSON null, which is what assistant_events gives for
// a call without one.
Json tool_start(const std::optional<std::string>& id, const std::string& name, const Json& input) {
  Json e = typed("tool_start");
  e["id"] = opt(id);
  e["name"] = name;
  e["title"] = nullptr;
  e["input"] = input;
  return e;
}

Json tool_end(const std::string& id, const std::string& name, bool ok, const std::optional<std::string>& output) {
  Json e = typed("tool_end");
  e["id"] = id;
  e["name"] = name;
  e["ok"] = ok;
  e["output"] = opt(output);
  return e;
}

Json needs_permission(const std::string& request_id, const std::string& tool, const std::string& detail,
                      const Json& input, const Json& options) {
  Json e = typed("needs_permission");
  e["request_id"] = request_id;
  e["tool"] = tool;
  e["detail"] = detail;
  e["input"] = input;
  e["options"] = options;
  return e;
}

Json question(const std::string& request_id, const std::string& text, const std::vector<std::string>& options,
              const Json& questions) {
  Json e = typed("question");
  e["request_id"] = request_id;
  e["text"] = text;
  e["options"] = options;
  e["questions"] = questions;
  return e;
}

Json plan(const Json& entries) {
  Json e = typed("plan");
  e["entries"] = entries;
  return e;
}

Json mode(const std::string& id) {
  Json e = typed("mode");
  e["id"] = id;
  return e;
}

// The stop reason is Claude's own for a turn that went well, and "error", "limit" or "access" for
// one that failed.
Json turn_end(const std::optional<std::string>& stop_reason) {
  Json e = typed("turn_end");
  e["summary"] = nullptr;
  e["stop_reason"] = opt(stop_reason);
  return e;
}

Json error(const std::string& message) {
  Json e = typed("error");
  e["message"] = message;
  return e;
}

Json limit(const std::string& provider, const std::string& message) {
  Json e = typed("limit");
  e["provider"] = provider;
  e["message"] = message;
  return e;
}

Json access(const std::string& provider, const std::string& reason, const std::string& message) {
  Json e = typed("access");
  e["provider"] = provider;
  e["reason"] = reason;
  e["message"] = message;
  return e;
}

Json notice(const std::string& kind, const std::string& message) {
  Json e = typed("notice");
  e["kind"] = kind;
  e["message"] = message;
  return e;
}

Json exit(const std::optional<std::string>& reason) {
  Json e = typed("exit");
  e["reason"] = opt(reason);
  return e;
}

}  // namespace ondrel::claude_stream::events

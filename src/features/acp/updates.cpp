/*
 * Turns one session update from the agent into JSON events, with session_update_events as the way
 * in: it reads the update's kind and hands tool calls, plans and command lists to a builder each.
 * The builders read through member, text_at and value_at, which answer a missing key or a wrong
 * type with nothing instead of throwing, so a misshapen update gives defaults or no event. The one
 * state kept between calls is the caller's ToolKinds map, so the updates of a session have to come
 * in order and with the same map.
 */
#include "features/acp/updates.hpp"

#include <cctype>

namespace ondrel::acp {

namespace {

// Largest app text, in bytes, sent along as html: exactly 524288 still passes, and one byte more
// makes tool_app send "too_large" in place of the text.
constexpr size_t kAppHtmlLimit = 524288;

// The pointer leads into v and holds only while v is left alone. A key with JSON null still gives
// a pointer, which is why callers that care test is_null() as well.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> text_at(const Json& v, const char* key) {
  const Json* m = member(v, key);
  if (m && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

// Drops Unicode white space (the ASCII set, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from UTF-8 text.
std::string without_white_space(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!(c == ' ' || (c >= 0x09 && c <= 0x0d))) out += s[i];
      ++i;
      continue;
    }
    // The lead byte gives the length of the sequence: 0xE2 means 3 bytes. A stray continuation
    // byte counts as 1, so i always moves on, and substr stops at the end of s, so a cut-off last
    // sequence is copied as it is.
    size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    std::string seq = s.substr(i, len);
    static const char* const kSpaces[] = {"\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\xa8",
                                          "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    bool space = false;
    for (const char* sp : kSpaces) space = space || seq == sp;
    // U+2000..U+200A: E2 80 80..8A
    if (seq.size() == 3 && static_cast<unsigned char>(seq[0]) == 0xe2 && static_cast<unsigned char>(seq[1]) == 0x80 &&
        static_cast<unsigned char>(seq[2]) >= 0x80 && static_cast<unsigned char>(seq[2]) <= 0x8a)
      space = true;
    if (!space) out += seq;
    i += len;
  }
  return out;
}

bool mime_type_is(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// An entry without usable fields is still listed, with empty content, "pending" and a null
// priority. Without an entries array the event carries an empty list.
Json plan_event(const Json& update) {
  Json entries = Json::array();
  const Json* list = member(update, "entries");
  if (list && list->is_array()) {
    for (const Json& e : *list) {
      Json entry = Json::object();
      entry["content"] = text_at(e, "content").value_or("");
      entry["status"] = text_at(e, "status").value_or("pending");
      const Json* priority = member(e, "priority");
      entry["priority"] = priority ? *priority : Json(nullptr);
      entries.push_back(std::move(entry));
    }
  }
  return Json{{"type", "plan"}, {"entries", std::move(entries)}};
}

Json commands_notice(const Json& update) {
  std::string message;
  const Json* list = member(update, "availableCommands");
  if (list && list->is_array()) {
    for (const Json& c : *list) {
      auto name = text_at(c, "name");
      if (!name) continue;
      if (!message.empty()) message += ' ';
      message += "/" + *name;
    }
  }
  return Json{{"type", "notice"}, {"kind", "commands"}, {"message", message}};
}

// The "output" of a finished tool call.
Json tool_output(const Json& update) {
  // A diff of a.txt followed by the text "done" gives "Edited a.txt" and "done", joined by a line
  // break. An app block adds no part here, because tool_app hands it over separately.
  std::vector<std::string> parts;
  const Json* content = member(update, "content");
  if (content && content->is_array()) {
    for (const Json& item : *content) {
      auto type = text_at(item, "type");
      if (!type) continue;
      if (*type == "diff") {
        parts.push_back("Edited " + text_at(item, "path").value_or("a file"));
      } else if (*type == "terminal") {
        parts.push_back("Terminal " + text_at(item, "terminalId").value_or(""));
      } else if (*type == "content") {
        const Json* block = member(item, "content");
        if (!block || is_app_resource(*block)) continue;
        std::string text = content_block_text(*block);
        if (!text.empty()) parts.push_back(std::move(text));
      }
    }
  }
  if (!parts.empty()) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\n" : "") + parts[i];
    return out;
  }
  // rawOutput counts only when content gave no part. A string is passed on as it is, anything else
  // as its JSON text, and null or nothing gives a null output.
  const Json* raw = member(update, "rawOutput");
  if (!raw || raw->is_null()) return nullptr;
  if (raw->is_string()) return *raw;
  return json::dump(*raw);
}

// The MCP app a finished tool call shows, with its result; none without one.
std::optional<std::pair<Json, Json>> tool_app(const Json& update, bool failed) {
  // An app embedded in content is preferred, since it can bring its html along; only without one
  // are the metadata places searched for a bare uri. The second walk over content then gathers the
  // result that goes with the app.
  const Json* content = member(update, "content");
  std::optional<Json> app;
  if (content && content->is_array()) {
    for (const Json& item : *content) {
      if (text_at(item, "type") != "content") continue;
      const Json* block = member(item, "content");
      if (!block || !is_app_resource(*block)) continue;
      const Json* resource = member(*block, "resource");
      if (!resource || !resource->is_object()) break;
      std::string uri = text_at(*resource, "uri").value_or("");
      auto text = text_at(*resource, "text");
      if (text && text->size() <= kAppHtmlLimit) app = Json{{"uri", uri}, {"html", *text}};
      else if (text) app = Json{{"uri", uri}, {"too_large", true}};
      else app = Json{{"uri", uri}};
      break;
    }
  }
  if (!app) {
    // In a JSON pointer "~1" stands for a slash within a key: "/_meta/ui~1resourceUri" looks for
    // the key "ui/resourceUri" in _meta, while "/_meta/ui/resourceUri" goes through a nested
    // object "ui". The first place that holds a string wins.
    for (const char* p : {"/_meta/ui/resourceUri", "/rawOutput/_meta/ui/resourceUri", "/_meta/ui~1resourceUri",
                          "/rawOutput/_meta/ui~1resourceUri"}) {
      const Json* v = value_at(update, p);
      if (v && v->is_string()) {
        app = Json{{"uri", *v}};
        break;
      }
    }
  }
  if (!app) return std::nullopt;
  Json blocks = Json::array();
  if (content && content->is_array()) {
    for (const Json& item : *content) {
      if (text_at(item, "type") != "content") continue;
      const Json* block = member(item, "content");
      if (block && !is_app_resource(*block)) blocks.push_back(*block);
    }
  }
  Json result = Json{{"content", std::move(blocks)}};
  const Json* structured = value_at(update, "/rawOutput/structuredContent");
  if (structured && !structured->is_null()) result["structuredContent"] = *structured;
  if (failed) result["isError"] = true;
  return std::pair{std::move(*app), std::move(result)};
}

// One update can give both events: a tool_call that arrives already completed yields its start,
// then its end. Otherwise kinds links them: a tool_call with id "t1" and kind "edit" stores the
// kind, and a later tool_call_update with only the id and "completed" finds "edit" there, so its
// end bears the same name.
void tool_events(const Json& update, bool is_start, ToolKinds& kinds, std::vector<Json>& out) {
  auto id = text_at(update, "toolCallId");
  if (auto named = text_at(update, "kind"); id && named) kinds[*id] = *named;
  // Only a call with an id can be looked up again; one without is "other".
  std::string kind = "other";
  if (id)
    if (auto it = kinds.find(*id); it != kinds.end()) kind = it->second;
  Json id_json = id ? Json(*id) : Json(nullptr);
  if (is_start) {
    const Json* title = member(update, "title");
    const Json* input = member(update, "rawInput");
    out.push_back(Json{{"type", "tool_start"},
                       {"id", id_json},
                       {"name", kind},
                       {"title", title && title->is_string() ? *title : Json(nullptr)},
                       {"input", input ? *input : Json::object()}});
  }
  auto status = text_at(update, "status");
  // Any other status is progress and gives no end event, although a kind named by such an update
  // has been stored by now.
  if (!status || (*status != "completed" && *status != "failed")) return;
  bool failed = *status == "failed";
  Json end{{"type", "tool_end"}, {"id", id_json}, {"name", kind}, {"ok", !failed}, {"output", tool_output(update)}};
  if (auto app = tool_app(update, failed)) {
    end["app"] = std::move(app->first);
    end["result"] = std::move(app->second);
  }
  out.push_back(std::move(end));
  // Forgetting the ended call keeps the map from growing with the session. It has to follow the
  // lookup above; a further update for the same id that names no kind reports "other".
  if (id) kinds.erase(*id);
}

}  // namespace

// contains is asked first because at throws for a missing path; the catch covers a malformed
// pointer, whose constructor throws. The result points into v, so v must outlive it.
const Json* value_at(const Json& v, const char* ptr) {
  try {
    Json::json_pointer p(ptr);
    if (!v.contains(p)) return nullptr;
    return &v.at(p);
  } catch (const Json::exception&) {
    return nullptr;
  }
}

std::string content_block_text(const Json& block) {
  auto type = text_at(block, "type");
  if (!type) return {};
  if (*type == "text") return text_at(block, "text").value_or("");
  if (*type == "resource") {
    const Json* v = value_at(block, "/resource/text");
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }
  if (*type == "resource_link") return text_at(block, "uri").value_or("");
  return {};
}

bool is_app_resource(const Json& block) {
  if (text_at(block, "type") != "resource") return false;
  const Json* uri = value_at(block, "/resource/uri");
  if (!uri || !uri->is_string()) return false;
  const std::string u = uri->get<std::string>();
  if (u.size() <= 4 || !u.starts_with("ui://")) return false;
  const Json* mime = value_at(block, "/resource/mimeType");
  if (!mime || !mime->is_string()) return false;
  // "Text/HTML; profile=mcp-app" passes, as white space and case do not count here; the uri test
  // above does heed case.
  return mime_type_is(without_white_space(mime->get<std::string>()), "text/html;profile=mcp-app");
}

std::vector<Json> session_update_events(const Json& update, ToolKinds& kinds, const UpdateContext& context) {
  std::vector<Json> out;
  auto kind = text_at(update, "sessionUpdate");
  if (!kind || kind->empty()) return out;
  const std::string& k = *kind;
  if (k == "agent_message_chunk" || k == "agent_thought_chunk" || k == "user_message_chunk") {
    const Json* content = member(update, "content");
    if (!content) return out;
    std::string text = content_block_text(*content);
    if (text.empty()) return out;
    if (k == "user_message_chunk") {
      out.push_back(Json{{"type", "turn_start"}, {"prompt", text}, {"replay", true}});
    } else {
      Json message{{"type", "message"}, {"text", text}, {"thought", k == "agent_thought_chunk"}};
      if (context.replaying) message["replay"] = true;
      out.push_back(std::move(message));
    }
  } else if (k == "tool_call" || k == "tool_call_update") {
    tool_events(update, k == "tool_call", kinds, out);
    // A saved conversation's calls ran long ago: nothing is to be done of them.
    if (context.replaying)
      for (auto& e : out) e["replay"] = true;
  } else if (k == "plan") {
    out.push_back(plan_event(update));
  } else if (k == "current_mode_update") {
    auto id = text_at(update, "currentModeId");
    if (!id) id = text_at(update, "modeId");
    if (id) out.push_back(Json{{"type", "mode"}, {"id", *id}});
  } else if (k == "available_commands_update") {
    out.push_back(commands_notice(update));
  } else {
    // A kind without a branch of its own still reaches the interface, as a notice under its own
    // name.
    out.push_back(Json{{"type", "notice"}, {"kind", k}, {"message", ""}});
  }
  return out;
}

}  // namespace ondrel::acp

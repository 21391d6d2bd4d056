/*
 * Holds the parts of a server test that do not depend on the transport. A caller sends
 * initialize_request, reads the answer with server_info_of and jsonrpc_error_text, and passes
 * list_tool_names a function that carries one request. build_test_result then turns the outcome,
 * good or bad, into one JSON shape with the same keys. fill_references stands apart and works on
 * the text of a definition.
 */
#include "features/plugins/test_exchange.hpp"

#include "base/failure.hpp"
#include "features/plugins/rows.hpp"

namespace ondrel::plugins {

namespace {

constexpr size_t kMaxPages = 20;
// Limits only the names listed; "tools" still gives the full count, so 75 tools show as 75 with 60
// names.
constexpr size_t kNamesKept = 60;

long long wall_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

Json initialize_request() {
  return Json{{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "initialize"},
              {"params",
               {{"protocolVersion", "2025-06-18"},
                {"capabilities", Json::object()},
                {"clientInfo", {{"name", "Ondrel Code"}, {"version", "0.5.2"}}}}}};
}

Json server_info_of(const Json& answer) {
  if (!answer.is_object()) return nullptr;
  auto result = answer.find("result");
  if (result == answer.end() || !result->is_object()) return nullptr;
  auto si = result->find("serverInfo");
  return si == result->end() ? Json(nullptr) : *si;
}

// An "error" without a text message is given as its JSON, with invalid UTF-8 replaced so that dump
// does not throw.
std::optional<std::string> jsonrpc_error_text(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto e = answer.find("error");
  if (e == answer.end()) return std::nullopt;
  if (e->is_object())
    if (auto m = e->find("message"); m != e->end() && m->is_string()) return m->get<std::string>();
  return e->dump(-1, ' ', false, Json::error_handler_t::replace);
}

TestOutcome list_tool_names(const RequestFn& request) {
  std::vector<std::string> names;
  std::optional<std::string> cursor;
  for (size_t page = 0;;) {
    // Id 1 belongs to initialize, so page 0 asks with id 2 and the last allowed page, 19, with id
    // 21.
    const uint64_t id = page + 2;
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/list"}, {"params", params}};
    auto answer = TRY(request(message, id));
    if (auto e = jsonrpc_error_text(answer)) return std::unexpected("tools/list: " + *e);
    // Cleared before the answer is read, so a page without a usable nextCursor ends the loop
    // instead of asking for the same page again.
    cursor.reset();
    if (auto result = answer.find("result"); answer.is_object() && result != answer.end() && result->is_object()) {
      if (auto tools = result->find("tools"); tools != result->end() && tools->is_array())
        for (const auto& tool : *tools)
          if (tool.is_object())
            if (auto n = tool.find("name"); n != tool.end() && n->is_string()) names.push_back(n->get<std::string>());
      if (auto next = result->find("nextCursor");
          next != result->end() && next->is_string() && !next->get_ref<const std::string&>().empty())
        cursor = next->get<std::string>();
    }
    ++page;
    // Reaching the page limit is not a failure: the names gathered so far are returned.
    if (!cursor || page >= kMaxPages) return names;
  }
}

Json build_test_result(TestClock::time_point start, const std::optional<Json>& server_info,
                       const TestOutcome& outcome) {
  const auto elapsed = TestClock::now() - start;
  Json server = nullptr;
  if (server_info) {
    // An initialize answer without serverInfo gives an object with two nulls, while no answer at
    // all leaves `server` null.
    server = Json{{"name", nullptr}, {"version", nullptr}};
    if (server_info->is_object())
      for (const char* key : {"name", "version"})
        if (auto v = server_info->find(key); v != server_info->end()) server[key] = *v;
  }
  Json r = Json::object();
  r["ok"] = outcome.has_value();
  if (outcome) {
    r["tools"] = outcome->size();
    Json names = Json::array();
    for (size_t i = 0; i < outcome->size() && i < kNamesKept; ++i) names.push_back((*outcome)[i]);
    r["names"] = names;
  } else {
    r["tools"] = nullptr;
    r["names"] = Json::array();
  }
  r["server"] = server;
  // The sentence may quote what the server itself wrote, so it goes through redact_secrets before
  // it enters the result.
  r["error"] = outcome ? Json(nullptr) : Json(redact_secrets(outcome.error()));
  // The duration comes from the steady clock, which clock changes don't touch; "at" needs the wall
  // clock.
  r["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  r["at"] = wall_ms();
  return r;
}

// One pass from left to right; filled-in values are not scanned again, so a "$" inside a value
// stays. With PORT empty and X set to "a", "${PORT:-80}/$X" gives "80/a". An unknown name without
// a default gives nothing.
std::string fill_references(std::string_view text, const VarMap& vars) {
  auto value = [&](std::string_view name) -> const std::string* {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? nullptr : &it->second;
  };
  auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '$' || i + 1 >= text.size()) {
      out += c;
      ++i;
      continue;
    }
    if (text[i + 1] == '{') {
      size_t close = text.find('}', i + 2);
      if (close == std::string_view::npos) {
        // Without a closing brace only the "$" is copied, and the scan goes on at the "{" as plain
        // text.
        out += '$';
        ++i;
        continue;
      }
      std::string_view inner = text.substr(i + 2, close - i - 2);
      std::string_view name = inner;
      std::optional<std::string_view> fallback;
      if (auto sep = inner.find(":-"); sep != std::string_view::npos) {
        name = inner.substr(0, sep);
        fallback = inner.substr(sep + 2);
      }
      if (const std::string* v = value(name); v && !v->empty()) out += *v;
      else if (fallback) out += *fallback;
      i = close + 1;
      continue;
    }
    // A name can't start with a digit, so "$5" stays as written.
    if (word_char(text[i + 1]) && !(text[i + 1] >= '0' && text[i + 1] <= '9')) {
      size_t end = i + 1;
      while (end < text.size() && word_char(text[end])) ++end;
      if (const std::string* v = value(text.substr(i + 1, end - i - 1))) out += *v;
      i = end;
      continue;
    }
    out += '$';
    ++i;
  }
  return out;
}

}  // namespace ondrel::plugins

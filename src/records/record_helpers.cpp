/*
 * Filters, searches and reshapes small lists, and picks one line out of a program's output. The
 * functions share no state, and the only calls between them are in the output search at the end.
 * The filters build a new list and keep the order and any repeated names of the input. Environment
 * names are compared exactly, while header names ignore ASCII letter case.
 */
#include "records/record_helpers.hpp"

#include "base/text.hpp"

namespace ondrel {

NameValues strip_terminal_env(const NameValues& env) {
  NameValues out;
  for (const auto& kv : env)
    if (kv.first != "TERM" && kv.first != "COLORTERM" && kv.first != "TERM_PROGRAM") out.push_back(kv);
  return out;
}

NameValues strip_lead_header(const NameValues& headers) {
  NameValues out;
  for (const auto& kv : headers)
    if (!text::iequals_ascii(kv.first, "x-cloud-lead")) out.push_back(kv);
  return out;
}

bool env_has_ws_build(const NameValues& env) {
  for (const auto& kv : env)
    if (kv.first == "ONDREL_WS_BUILD") return true;
  return false;
}

// Entries that are not objects, or whose "p" is missing or not a string, come back unchanged and
// in place, so positions in the list stay the same.
std::vector<Json> mark_listed_entries(std::vector<Json> values, const std::vector<std::string>& paths) {
  for (auto& v : values) {
    if (!v.is_object()) continue;
    auto p = v.find("p");
    if (p == v.end() || !p->is_string()) continue;
    const auto& s = p->get_ref<const std::string&>();
    for (const auto& path : paths)
      if (path == s) {
        // `s` refers to a string inside `v`, and adding a key may move the object's members, so
        // the loop must end here without another look at `s`.
        v["u"] = true;
        break;
      }
  }
  return values;
}

std::vector<Json> app_server_entries(const std::vector<AppMcpServer>& servers) {
  std::vector<Json> out;
  // One object per pair keeps order and repeated names, which a single object keyed by name would
  // lose. No pairs gives an empty array.
  auto pairs = [](const NameValues& nv) {
    Json list = Json::array();
    for (const auto& [n, v] : nv) list.push_back(Json{{"name", n}, {"value", v}});
    return list;
  };
  for (const auto& s : servers) {
    Json j = Json::object();
    j["agent"] = "app";
    j["scope"] = "app";
    j["name"] = s.name;
    j["file"] = "";
    j["transport"] = "stdio";
    j["command"] = s.command;
    j["args"] = s.args;
    j["url"] = "";
    j["env"] = pairs(s.env);
    j["headers"] = Json::array();
    j["enabled"] = true;
    j["editable"] = false;
    j["lock"] = nullptr;
    j["plugin"] = nullptr;
    j["roles"] = nullptr;
    out.push_back(std::move(j));
  }
  return out;
}

namespace {

// The first line of the output, trimmed, that `takes` accepts.
template <class Takes>
std::optional<std::string> first_output_line(std::string_view output, Takes takes) {
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = text::trim(output.substr(start, end - start));
    // Steps over the line feed. For "a\nb" the starts are 0, 2 and then 4, past the size of 3,
    // which ends the loop; "a\n" gives no extra empty line.
    start = end + 1;
    if (takes(line)) return std::string(line);
  }
  return std::nullopt;
}

// The line is lowered first, so the phrase searched for must stay in lower case.
bool names_claude_code(std::string_view line) {
  return text::ascii_lower(line).find("claude code") != std::string::npos;
}

}  // namespace

std::optional<std::string> mentions_claude_code(std::string_view output) {
  return first_output_line(output, names_claude_code);
}

}  // namespace ondrel

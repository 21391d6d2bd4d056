#include "features/orchestrator/transcript_marks.hpp"

#include <vector>

#include "base/text.hpp"

namespace ondrel {

namespace {

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Pieces between newlines, each without one trailing carriage return.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string_view strip_pasted_content(std::string_view text) {
  std::string_view rest = text::trim_start(text);
  constexpr std::string_view kTag = "<pasted_content";
  if (rest.size() >= kTag.size() && rest.starts_with(kTag)) {
    size_t close = rest.find('>', kTag.size());
    if (close != std::string_view::npos) return text::trim_start(rest.substr(close + 1));
  }
  return rest;
}

UpdateKind update_kind(std::string_view text) {
  std::string_view t = strip_pasted_content(text);
  if (!t.starts_with("Update from Ondrel")) return UpdateKind::none;
  for (auto line : lines_of(t))
    if (line.starts_with("- **Plan tick**")) return UpdateKind::tick;
  return UpdateKind::update;
}

bool written_by_person(std::string_view text) {
  std::string_view t = strip_pasted_content(text);
  return !t.empty() && !t.starts_with("<") && update_kind(t) == UpdateKind::none &&
         !t.starts_with("Message from an agent working with you through Ondrel") &&
         !t.starts_with("Message from the Rovur");
}

bool is_wake_while_asking(std::string_view text) {
  std::string_view t = strip_pasted_content(text);
  return update_kind(t) != UpdateKind::none || t.starts_with("Message from an agent working with you through Ondrel");
}

bool is_list_item(std::string_view line) {
  std::string_view l = text::trim_start(line);
  if (l.starts_with("- ") || l.starts_with("* ") || l.starts_with("+ ") || l.starts_with("\u2022 ")) return true;
  size_t run = 0;
  while (run < l.size() && is_ascii_alnum(l[run])) ++run;
  if (run == 0 || l.size() < run + 2) return false;
  const std::string_view head = l.substr(0, run);
  bool digits = run <= 2;
  for (char c : head) digits = digits && is_digit(c);
  const bool letter = run == 1 && !is_digit(head[0]);
  if (!digits && !letter) return false;
  const std::string_view after = l.substr(run, 2);
  return after == ". " || after == ") ";
}

bool asks_the_person(std::string_view text) {
  std::string_view t = text::trim(text);
  std::vector<std::string_view> paragraphs;
  size_t start = 0;
  for (;;) {
    size_t at = t.find("\n\n", start);
    paragraphs.push_back(t.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  for (auto it = paragraphs.rbegin(); it != paragraphs.rend(); ++it) {
    std::string_view p = text::trim(*it);
    if (p.empty()) continue;
    auto lines = lines_of(p);
    for (auto line : lines)
      if (text::trim_end(line).ends_with('?')) return true;
    bool all_items = true;
    for (auto line : lines) all_items = all_items && is_list_item(line);
    bool headed = lines.size() >= 2 && text::trim_end(lines[0]).ends_with(':');
    for (size_t i = 1; headed && i < lines.size(); ++i) headed = is_list_item(lines[i]);
    if (all_items || headed) continue;
    return false;
  }
  return false;
}

bool is_handoff_mark(const Json& item, std::string_view conv) {
  const std::string type = text_of(item, "type");
  if (type == "text") {
    const std::string lower = text::ascii_lower(text_of(item, "text"));
    const bool names = lower.find("hand-off") != std::string::npos || lower.find("handoff") != std::string::npos;
    if (!names) return false;
    for (const char* verb : {"written", "stored", "saved", "wrote"})
      if (lower.find(verb) != std::string::npos) return true;
    return false;
  }
  if (type != "tool_use") return false;
  std::string name = text_of(item, "name");
  const Json input = item.contains("input") ? item["input"] : Json(nullptr);
  Json args = input;
  if (input.is_object() && input.contains("name") && input["name"].is_string() && name.ends_with("ctx_call")) {
    name = input["name"].get<std::string>();
    args = input.contains("arguments") ? input["arguments"] : Json(nullptr);
    if (args.is_string()) {
      Json parsed = Json::parse(args.get<std::string>(), nullptr, false);
      args = parsed.is_discarded() ? Json(nullptr) : parsed;
    }
  }
  if (!name.ends_with("ctx_knowledge")) return false;
  if (args.is_object() && args.contains("action") && args["action"].is_string() && args["action"] != "remember")
    return false;
  if (text::iequals_ascii(text::trim(text_of(args, "category")), "handoff")) return true;
  return !conv.empty() && text::trim(text_of(args, "key")) == "handoff-" + std::string(conv);
}

bool is_save_confirmation(std::string_view text) {
  std::string_view t = text::trim(text);
  std::string_view first = t.substr(0, t.find('\n'));
  if (text::trim_start(first).starts_with("(save failed")) return false;
  if (t.size() < 8) return false;
  if (t.starts_with("Merged [")) {
    constexpr std::string_view kInto = " into existing [";
    size_t at = first.find(kInto);
    if (at == std::string_view::npos) return false;
    std::string_view piece = first.substr(at + kInto.size());
    if (size_t next = piece.find(kInto); next != std::string_view::npos) piece = piece.substr(0, next);
    piece = piece.substr(0, piece.find('/'));
    return text::iequals_ascii(text::trim(piece), "handoff");
  }
  return t.starts_with("Remembered [") || t.starts_with("Updated [") || t.starts_with("Confirmed [");
}

std::optional<std::string> first_text(const Json& content) {
  if (!content.is_array()) return std::nullopt;
  for (const auto& item : content)
    if (item.is_object() && item.contains("text") && item["text"].is_string()) return item["text"].get<std::string>();
  return std::nullopt;
}

}  // namespace ondrel

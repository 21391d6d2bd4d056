/*
 * Turns one doctor check, given as parsed JSON, into a finding. finding_from_check splits the
 * check's name into a short name and a detail, then attaches advice if its title and detail pass
 * clean_text. Whether a check deserves a finding is a separate question, answered by
 * needs_attention, which finding_from_check does not consult. Nothing is kept between calls, and
 * malformed input gives none or a plainer finding.
 */
#include "features/hygiene/findings.hpp"

#include <vector>

#include "base/text.hpp"

namespace ondrel::hygiene {

namespace {

constexpr size_t kIdLimit = 80, kTitleLimit = 120, kDetailLimit = 400, kLabelLimit = 60, kChangesLimit = 400,
                 kCommandLimit = 300, kMaxCommands = 6, kMaxActions = 4;

// Counts characters, not bytes, so a limit treats "é" as one although UTF-8 stores it in two.
size_t code_points(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) text::next_code_point(s, i);
  return n;
}

const Json* member(const Json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// The flag when the member is a boolean.
std::optional<bool> flag(const Json& obj, const char* name) {
  const Json* v = member(obj, name);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// The name's first line that is not blank, trimmed.
std::string first_line(std::string_view name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t lf = name.find('\n', start);
    std::string_view line = name.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto t = text::trim(line); !t.empty()) return std::string(t);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return {};
}

}  // namespace

std::string collapse_space(std::string_view s) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    char32_t cp = text::next_code_point(s, i);
    if (text::is_unicode_space(cp)) {
      // The gap is only noted here and written before the next visible character, which drops
      // leading and trailing space: " a \n b " becomes "a b".
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(s.substr(at, i - at));
  }
  return out;
}

std::optional<std::string> clean_text(const Json& value, size_t limit) {
  if (!value.is_string()) return std::nullopt;
  std::string t = collapse_space(value.get_ref<const std::string&>());
  if (t.empty() || code_points(t) > limit) return std::nullopt;
  return t;
}

bool needs_attention(const Json& check) {
  if (auto v = flag(check, "needs_attention")) return *v;
  // An absent flag equals neither true nor false, so only an explicit value decides here. A check
  // with optional true and ok false is therefore passed over, unless needs_attention itself was
  // given.
  if (flag(check, "scored") == false) return false;
  if (flag(check, "optional") == true) return false;
  if (auto ok = flag(check, "ok")) return !*ok;
  return false;
}

std::optional<AdviceAction> advice_action(const Json& element) {
  std::vector<std::string> commands;
  if (const Json* list = member(element, "commands"); list && list->is_array()) {
    if (list->size() > kMaxCommands) return std::nullopt;
    for (const auto& c : *list) {
      auto cleaned = clean_text(c, kCommandLimit);
      // One unusable command voids the whole action, so a partial command sequence is never
      // returned.
      if (!cleaned) return std::nullopt;
      commands.push_back(*cleaned);
    }
  }
  const Json none;
  const Json* label = member(element, "label");
  const Json* changes = member(element, "changes");
  auto l = clean_text(label ? *label : none, kLabelLimit);
  auto c = clean_text(changes ? *changes : none, kChangesLimit);
  if (!l || !c) return std::nullopt;
  return AdviceAction{std::move(*l), std::move(*c), std::move(commands)};
}

std::optional<Finding> finding_from_check(const Json& check) {
  const Json* name = member(check, "name");
  if (!name || !name->is_string()) return std::nullopt;
  std::string line = first_line(name->get_ref<const std::string&>());
  std::string head = line, tail;
  // Must run before collapse_space, which would erase the double space that separates the parts:
  // "Git hooks  not installed" gives the name "Git hooks" and the detail "not installed".
  if (auto gap = line.find("  "); gap != std::string::npos) {
    head = line.substr(0, gap);
    tail = line.substr(gap + 2);
  }
  Finding finding{collapse_space(head), collapse_space(tail), std::nullopt};

  const Json none;
  const Json* advice = member(check, "advice");
  if (!advice) return finding;
  const Json* title = member(*advice, "title");
  const Json* detail = member(*advice, "detail");
  auto t = clean_text(title ? *title : none, kTitleLimit);
  auto d = clean_text(detail ? *detail : none, kDetailLimit);
  if (!t || !d) return finding;

  Advice out;
  // The limit counts positions, not accepted actions: a malformed entry among the first four uses
  // up its place, and a fifth is not read.
  if (const Json* list = member(*advice, "actions"); list && list->is_array())
    for (size_t i = 0; i < list->size() && i < kMaxActions; ++i)
      if (auto a = advice_action((*list)[i])) out.actions.push_back(std::move(*a));
  const Json* severity = member(*advice, "severity");
  const Json* id = member(*advice, "id");
  out.id = clean_text(id ? *id : none, kIdLimit).value_or("");
  out.title = std::move(*t);
  out.severity = severity && severity->is_string() && severity->get<std::string>() == "error" ? "error" : "warning";
  out.detail = std::move(*d);
  finding.advice = std::move(out);
  return finding;
}

}  // namespace ondrel::hygiene

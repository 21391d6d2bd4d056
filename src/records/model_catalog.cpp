#include "records/model_catalog.hpp"

#include <set>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace ondrel {

namespace {

bool is_true(const Json& o, const char* key) { return o.is_object() && o.value(key, Json()) == Json(true); }

std::string text_of(const Json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return {};
  return std::string(text::trim(it->get<std::string>()));
}

bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return c >= 'a' && c <= 'z'; }
bool word_char(char c) { return letter(c) || (c >= 'A' && c <= 'Z') || digit(c) || c == '_'; }

// The character starting at `at` is white space.
bool space_at(std::string_view s, size_t at) {
  size_t i = at;
  return at < s.size() && text::is_unicode_space(text::next_code_point(s, i));
}
// The character ending just before `at` is white space.
bool space_before(std::string_view s, size_t at) {
  if (at == 0) return false;
  size_t b = at - 1;
  while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
  size_t i = b;
  return text::is_unicode_space(text::next_code_point(s, i)) && i == at;
}
// The end of the text, white space or one of - _ . : @ at `at`.
bool ends_family(std::string_view s, size_t at) {
  if (at == s.size()) return true;
  char c = s[at];
  return c == '-' || c == '_' || c == '.' || c == ':' || c == '@' || space_at(s, at);
}

// Lower case as the interface has it (full Unicode case mapping). The tests
// below tell apart only ASCII letters, digits, a few marks and white space,
// so beyond ASCII only the two characters whose lower case holds an ASCII
// letter change what they see: U+0130 (i with a combining dot above) and
// the Kelvin sign U+212A (k). Every other character stays as it is.
std::string lower_cased(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    char32_t c = text::next_code_point(s, j);
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
    else if (c == 0x130) out += "i\xCC\x87";
    else if (c == 0x212A) out += 'k';
    else out.append(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// "claude", "gpt", "chatgpt" or "o<digits>" at the start of the text (or
// after an organisation prefix of plain characters and one "/").
bool family_at_start(std::string_view s) {
  if (auto slash = s.find('/'); slash != std::string_view::npos && slash > 0) {
    bool plain = true;
    for (char c : s.substr(0, slash)) plain = plain && (letter(c) || digit(c) || c == '.' || c == '_' || c == '-');
    if (plain) s = s.substr(slash + 1);
  }
  for (std::string_view f : {"claude", "gpt", "chatgpt"})
    if (s.starts_with(f) && ends_family(s, f.size())) return true;
  if (s.size() >= 2 && s[0] == 'o' && digit(s[1])) {
    size_t n = 1;
    while (n < s.size() && digit(s[n])) ++n;
    return ends_family(s, n);
  }
  return false;
}

bool family_word(std::string_view s) {
  for (std::string_view f : {"claude", "gpt", "chatgpt"}) {
    for (size_t at = s.find(f); at != std::string_view::npos; at = s.find(f, at + 1)) {
      bool before = at == 0 || !word_char(s[at - 1]);
      bool after = at + f.size() == s.size() || !word_char(s[at + f.size()]);
      if (before && after) return true;
    }
  }
  return false;
}

bool open_weight(std::string_view s) {
  const std::string_view m = "gpt-oss";
  for (size_t at = s.find(m); at != std::string_view::npos; at = s.find(m, at + 1)) {
    bool before = at == 0 || s[at - 1] == '/' || space_before(s, at);
    if (before && ends_family(s, at + m.size())) return true;
  }
  return false;
}

}  // namespace

bool is_catalog_model_excluded(const Json& entry) {
  const std::string id = lower_cased(text_of(entry, "id"));
  const std::string name = lower_cased(text_of(entry, "display_name"));
  const std::string vendor = lower_cased(text_of(entry, "vendor"));
  std::vector<std::string> upstream;
  if (auto h = entry.find("hosts"); entry.is_object() && h != entry.end() && h->is_array())
    for (const auto& host : *h)
      if (auto u = lower_cased(text_of(host, "upstream_model")); !u.empty()) upstream.push_back(u);
  if (open_weight(id)) {
    bool all = true;
    for (const auto& u : upstream) all = all && open_weight(u);
    if (all) return false;
  }
  for (std::string_view v : {"anthropic", "openai"})
    if (vendor == v ||
        (vendor.starts_with(v) && vendor.size() > v.size() && (vendor[v.size()] == ' ' || vendor[v.size()] == ',')))
      return true;
  if (family_at_start(id) || family_word(name)) return true;
  for (const auto& u : upstream)
    if (family_at_start(u) || family_word(u)) return true;
  return false;
}

bool is_model_offered(const Json& catalog, std::string_view name) {
  const std::string want(text::trim(name));
  if (want.empty()) return false;
  for (const char* k : {"ok", "offered", "verified", "subscription"})
    if (!is_true(catalog, k)) return false;
  const Json& doc = catalog.value("document", Json());
  if (!doc.is_object() || doc.value("schema", Json()) != Json("ondrel.cloud.model-catalog/v1")) return false;
  auto models = doc.find("models");
  if (models == doc.end() || !models->is_array()) return false;
  std::set<std::string> seen;
  for (const auto& entry : *models) {
    std::string id = text_of(entry, "id");
    // Only a usable entry collects its id: an unusable one leaves a later
    // entry of the same id its chance.
    if (id.empty() || seen.contains(id)) continue;
    if (text_of(entry, "status") != "available" || is_catalog_model_excluded(entry)) continue;
    auto hosts = entry.find("hosts");
    if (hosts == entry.end() || !hosts->is_array()) continue;
    bool served = false;
    for (const auto& h : *hosts)
      served = served || (!text_of(h, "provider").empty() && !text_of(h, "host_country").empty());
    if (!served) continue;
    if (id == want) return true;
    seen.insert(id);
  }
  return false;
}

}  // namespace ondrel

/*
 * Turns the text a command printed into a capability report by scanning it line by line, so other
 * output around the JSON is skipped. Within the accepted document, a member that is missing or of
 * the wrong type leaves its field empty instead of failing the parse. The version has a second
 * source, plain words on a line, which the probe tries only after the JSON. The last function
 * copies the result into the plan's record.
 */
#include "records/companion_capabilities.hpp"

#include "base/json_read.hpp"
#include "base/text.hpp"

namespace ondrel {

namespace {

std::optional<std::string> trimmed_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  std::string v(text::trim(it->get_ref<const std::string&>()));
  if (v.empty()) return std::nullopt;
  return v;
}

// The top-level member, else the one under "server".
const Json* member_or_server(const Json& doc, const char* key) {
  // A top-level member wins whatever its type: with "hooks": null there, the one under "server" is
  // not looked at.
  if (auto it = doc.find(key); it != doc.end()) return &*it;
  if (auto server = doc.find("server"); server != doc.end() && server->is_object())
    if (auto it = server->find(key); it != server->end()) return &*it;
  return nullptr;
}

}  // namespace

OndrelCapabilities parse_ondrel_capabilities(std::string_view text) {
  for (auto line : text::lines(text)) {
    auto doc = json::parse(text::trim(line));
    if (!doc || !doc->is_object()) continue;
    auto kind = doc->find("kind");
    if (kind == doc->end() || !kind->is_string() || *kind != "capabilities") continue;
    OndrelCapabilities caps;
    caps.answered = true;
    caps.version = trimmed_text(*doc, "version");
    if (const Json* hooks = member_or_server(*doc, "hooks"); hooks && hooks->is_object()) {
      if (auto p = hooks->find("profiles"); p != hooks->end()) {
        // Profiles come as a list of names or as an object keyed by name; the object's values are
        // ignored.
        if (p->is_array()) {
          for (const auto& e : *p)
            if (e.is_string()) caps.profiles.push_back(e.get<std::string>());
        } else if (p->is_object()) {
          for (const auto& [k, v] : p->items()) caps.profiles.push_back(k);
        }
      }
      caps.profile_env = trimmed_text(*hooks, "profile_env");
    }
    if (const Json* proxy = member_or_server(*doc, "proxy"); proxy && proxy->is_object())
      caps.session_header = trimmed_text(*proxy, "session_header");
    return caps;
  }
  return {};
}

std::optional<std::string> parse_ondrel_version_lines(std::string_view text) {
  const std::string decoded = text::utf8_lossy(text);
  for (auto line : text::lines(decoded)) {
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < line.size();) {
      size_t at = i;
      char32_t cp = text::next_code_point(line, i);
      if (text::is_unicode_space(cp)) {
        if (!word.empty()) words.push_back(std::move(word));
        // A moved-from string has unspecified contents, so it is cleared before the next word is
        // built.
        word.clear();
      } else {
        word.append(line.substr(at, i - at));
      }
    }
    if (!word.empty()) words.push_back(std::move(word));
    // "ondrel 1.4.2 beta" gives "1.4.2"; a line with "ondrel" alone is passed over and the search
    // goes on.
    if (words.size() >= 2 && words[0] == "ondrel") return words[1];
  }
  return std::nullopt;
}

OndrelCapabilities probe_ondrel_cli(std::string_view text) {
  auto caps = parse_ondrel_capabilities(text);
  // `answered` stays false when only this fallback finds a version, so a plain version line
  // remains distinct from a capabilities document.
  if (!caps.version) caps.version = parse_ondrel_version_lines(text);
  return caps;
}

CapabilityRecord capability_record_of(const std::optional<OndrelCapabilities>& caps) {
  CapabilityRecord r;
  if (!caps) return r;
  r.profiles = caps->profiles;
  r.profile_env = caps->profile_env;
  r.session_header = caps->session_header;
  r.version = caps->version;
  r.capabilities = caps->answered;
  return r;
}

}  // namespace ondrel

/*
 * Builds the JSON row the view shows for a server, hiding literal secrets on the way. server_row
 * sends arguments, addresses, environment and headers through the masking functions: looks_secret
 * judges a value by the name beside it, is_value_reference spares text that only points to a
 * secret, and redact_secrets searches text that has no telling name. Test records and pending
 * removals come from the caller and are matched by server_record_key.
 */
#include "features/plugins/rows.hpp"

#include <cctype>

#include "base/secret_redaction.hpp"
#include "base/text.hpp"
#include "features/git/runners.hpp"
#include "features/plugins/config.hpp"
#include "features/plugins/records.hpp"

namespace ondrel::plugins {

using namespace ondrel::text;

namespace {

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

// A word counts anywhere in the name and in either case, so "keyboard" and "author" match too; the
// list leans towards hiding.
bool looks_secret(std::string_view name) {
  std::string lower = ascii_lower(name);
  for (std::string_view w :
       {"key", "token", "secret", "password", "passwd", "pwd", "auth", "bearer", "credential", "cookie", "session"})
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

bool is_variable_name(std::string_view t) {
  if (t.empty() || !((is_ascii_alnum(t[0]) && !(t[0] >= '0' && t[0] <= '9')) || t[0] == '_')) return false;
  for (char c : t)
    if (!(is_ascii_alnum(c) || c == '_')) return false;
  return true;
}

bool is_value_reference(std::string_view text) {
  std::string_view t = trim_ws(text);
  if (t.starts_with("op://") || t.starts_with("keychain:") || t.starts_with("env:")) return true;
  if (t.size() >= 7 && t.starts_with("Bearer ")) t.remove_prefix(7);
  else if (t.size() >= 6 && (t.starts_with("Basic ") || t.starts_with("Token ") || t.starts_with("token ")))
    t.remove_prefix(6);
  if (t.starts_with("${") && t.size() > 2 && t.ends_with("}")) {
    std::string_view inner = t.substr(2, t.size() - 3);
    return is_variable_name(inner.substr(0, inner.find(":-")));
  }
  return t.starts_with("$") && is_variable_name(t.substr(1));
}

// The mask has a fixed length and so does not show the value's; empty text stays empty, which
// shows that nothing is set.
std::string mask_value(std::string_view text) {
  if (text.empty() || is_value_reference(text)) return std::string(text);
  return std::string(kMask);
}

std::string mask_query_part(std::string_view part) {
  auto eq = part.find('=');
  if (eq == std::string_view::npos || eq + 1 == part.size() || !looks_secret(part.substr(0, eq)))
    return std::string(part);
  return std::string(part.substr(0, eq + 1)) + std::string(kMask);
}

// The application's detectors, as every other secret shown or stored.
std::string redact_secrets(std::string_view text) { return secret_redaction::redact_secrets(text); }

std::string display_url(std::string_view text) {
  std::string s = git::redact_url_userinfo(text);
  auto q = s.find('?');
  if (q != std::string::npos) {
    std::string joined;
    std::string_view query = std::string_view(s).substr(q + 1);
    size_t start = 0;
    while (true) {
      size_t amp = query.find('&', start);
      if (start) joined += '&';
      joined += mask_query_part(query.substr(start, amp == std::string_view::npos ? amp : amp - start));
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
    s = s.substr(0, q + 1) + joined;
  }
  return redact_secrets(s);
}

// `mask_next` carries over from a bare flag to its value: "--token" stays readable and the
// following "abc" is masked, even if that argument looks like another flag.
std::vector<std::string> mask_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool mask_next = false;
  for (const auto& a : args) {
    if (mask_next) {
      out.push_back(mask_value(a));
      mask_next = false;
      continue;
    }
    auto eq = a.find('=');
    if (eq != std::string::npos && looks_secret(a.substr(0, eq)) && a.substr(0, eq).find("://") == std::string::npos) {
      out.push_back(a.substr(0, eq + 1) + mask_value(std::string_view(a).substr(eq + 1)));
    } else if (a.starts_with("-") && eq == std::string::npos && looks_secret(a)) {
      out.push_back(a);
      mask_next = true;
    } else if (a.find("://") != std::string::npos) {
      out.push_back(display_url(a));
    } else {
      // If the detectors change anything, the whole argument is hidden, not just the part they
      // found.
      out.push_back(redact_secrets(a) == a ? a : std::string(kMask));
    }
  }
  return out;
}

std::vector<MaskedPair> masked_pairs(const Pairs& pairs) {
  std::vector<MaskedPair> out;
  for (const auto& [name, value] : pairs) out.push_back({name, mask_value(value), is_value_reference(value)});
  return out;
}

Json server_row(const ServerRecord& s, const std::optional<std::filesystem::path>& project,
                const std::vector<Json>& tests) {
  const auto& spec = s.spec;
  std::string command = spec.command.find("://") != std::string::npos
                            ? display_url(spec.command)
                            : home_to_tilde(spec.command, env_text("HOME").value_or(""));
  Json test = nullptr;
  std::string key = server_record_key(s.agent, s.scope, project, s.name);
  // A match is an object, since find_record compares its "key" member, so `find` needs no type
  // check here.
  if (const Json* rec = find_record(tests, key))
    if (auto r = rec->find("result"); r != rec->end()) test = *r;
  Json roles = nullptr;
  if (s.roles) roles = *s.roles;
  return Json{{"agent", s.agent},
              {"scope", s.scope},
              {"name", s.name},
              {"file", s.file},
              {"transport", spec.transport},
              {"command", command},
              {"args", mask_args(spec.args)},
              {"url", display_url(spec.url)},
              {"env", write_record(masked_pairs(spec.env))},
              {"headers", write_record(masked_pairs(spec.headers))},
              {"enabled", s.enabled},
              {"editable", s.editable},
              {"lock", s.lock ? Json(*s.lock) : Json(nullptr)},
              {"plugin", s.plugin ? Json(*s.plugin) : Json(nullptr)},
              {"roles", roles},
              {"test", test}};
}

bool not_pending_removal(const ServerRecord& s, const std::optional<std::filesystem::path>& project,
                         const std::unordered_set<std::string>& pending_keys) {
  // Where the scope's key holds a folder, `project` must be the one the removal was scheduled
  // with, or the server is not recognised as pending.
  return !pending_keys.contains(server_record_key(s.agent, s.scope, project, s.name));
}

}  // namespace ondrel::plugins

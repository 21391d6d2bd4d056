/*
 * Decides whether a session's model calls go through the local proxy, and answers with the
 * environment pairs to set, a note for the user and a routed flag. Both decisions build the
 * proxy's URL from a port and compare a configured base URL with it by port alone, so the spelling
 * of the loopback host does not matter. Environment pairs are handed out only together with routed
 * set to true; the other outcomes carry just a note saying why.
 */
#include "features/attach/proxy_route.hpp"

#include "base/text.hpp"
#include "features/attach/session_mcp.hpp"

namespace ondrel {

namespace {

constexpr const char* kDirectly = " Claude goes to its provider directly with its own sign-in.";

AttachPart part(bool on, std::string value, std::string why, bool retry) {
  return {on, std::move(value), std::move(why), retry};
}

std::string proxy_url(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// The role ends up in header text whose lines are split by newlines, so only 1 to 64 letters,
// digits, "-", "." and "_" pass; a newline or colon could otherwise start another header.
bool is_agent_role_value(std::string_view role) {
  if (role.empty() || role.size() > 64) return false;
  for (char c : role) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<uint16_t> local_proxy_port(std::string_view url) {
  auto t = text::trim(url);
  std::string_view rest;
  // Both prefixes are 17 characters long and the IPv6 one is 13, so the rest starts right after
  // the colon. The match is case-sensitive, and https gives no port.
  if (t.starts_with("http://127.0.0.1:") || t.starts_with("http://localhost:")) rest = t.substr(17);
  else if (t.starts_with("http://[::1]:")) rest = t.substr(13);
  else return std::nullopt;
  // Drops a path: "8123/v1" leaves "8123". Without a slash find gives npos and the whole text
  // stays.
  rest = rest.substr(0, rest.find('/'));
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  // Leading zeros are part of the number ("008123" is 8123), so the length of
  // the text says nothing; the value is capped as it is read.
  unsigned value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    // The value is at most 65535 before this step, so it cannot overflow. For "65536" it goes from
    // 6553 to 65536 and is refused.
    value = value * 10 + unsigned(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value > 65535) return std::nullopt;
  return uint16_t(value);
}

ProxyRoute decide_proxy_route(const ProxyCheck& check, const std::optional<std::string>& session_header,
                              const std::optional<std::string>& settings_base_url, bool settings_custom_headers,
                              std::string_view session_id, std::string_view role, std::string_view place) {
  const std::string at(place);
  if (!check.verified)
    return {{},
            part(false, "Not via proxy", "No verified Ondrel proxy on " + at + ": " + check.reason + "." + kDirectly,
                 check.retry),
            false};
  if (!is_identity_session_id(session_id))
    return {{},
            part(false, "Not via proxy", std::string("This session has no id Ondrel can attribute.") + kDirectly,
                 false),
            false};
  const std::string url = proxy_url(check.port);
  if (settings_base_url && local_proxy_port(*settings_base_url) != check.port)
    return {{},
            part(false, "Not via proxy",
                 "Claude's settings on " + at + " set ANTHROPIC_BASE_URL to " + *settings_base_url +
                     ", which wins over the Ondrel proxy." + kDirectly,
                 false),
            false};
  const std::string header = session_header.value_or(kDefaultSessionHeader);
  std::string role_value(text::trim(role));
  // An unusable role does not stop the routing: " reviewer " is trimmed and kept, while "code
  // review" has a space inside and becomes "session".
  if (!is_agent_role_value(role_value)) role_value = "session";
  ProxyRoute out;
  // One variable carries both headers, separated by the newline.
  out.env = {{"ANTHROPIC_BASE_URL", url},
             {"ANTHROPIC_CUSTOM_HEADERS",
              header + ": " + std::string(session_id) + "\nx-ondrel-agent-id: " + role_value}};
  out.routed = true;
  // The route stands either way; only the note changes. Here routed is true while the note is off,
  // so neither can be derived from the other.
  if (settings_custom_headers)
    out.note = part(false, "Not attributed",
                    "Model calls go through the verified Ondrel proxy on " + at + " (" + url +
                        "), but Claude's settings there set ANTHROPIC_CUSTOM_HEADERS, which replaces this session's id "
                        "and role, so its tokens are not counted per session. Remove it from those settings (env), "
                        "then restart the session.",
                    false);
  else
    out.note = part(true, "Session",
                    "Model calls go through the verified Ondrel proxy on " + at + " (" + url +
                        "), with this session's id and role (" + role_value +
                        "), so tokens are counted per session. Claude keeps its own sign-in.",
                    false);
  return out;
}

// A model access entry decides the outcome alone, without a look at base_url. Only when there is
// none does the base URL matter: absent, the proxy's own may be set; present, it is left
// unchanged.
ProxyRoute route_with_model_access(const ModelAccessRouteInput& in) {
  const bool attributable = is_identity_session_id(in.session_id);
  // Each suffix starts with its own punctuation and has no full stop, because the notes append it
  // in mid-sentence and close the sentence themselves.
  const std::string suffix = attributable
                                 ? ", with this session's header, so cost is counted per session"
                                 : "; this session has no id Ondrel can attribute, so no session header is added";
  const EnvPairs header_env = custom_headers_env(attributable, in.header_name, in.session_id, in.own_headers);
  const std::string url = proxy_url(in.port);
  ProxyRoute out;
  if (in.access) {
    const auto& a = *in.access;
    if (a.via_proxy) {
      std::string unverified;
      // The first item brings the lead-in, later ones a semicolon: items a and b give "
      // Unverified: a; b", and an empty list adds nothing to the note.
      for (const auto& item : a.unverified) unverified += (unverified.empty() ? " Unverified: " : "; ") + item;
      out.note = part(true, "Session",
                      "The " + a.label + " API key goes through the Ondrel proxy" + suffix + "." + unverified, false);
      // Only the header pairs are set here; this branch adds no ANTHROPIC_BASE_URL.
      out.env = header_env;
      out.routed = true;
    } else if (in.verified) {
      out.note = part(
          false, "Direct",
          "The " + a.label + " API key goes to the provider directly: the Ondrel proxy has no route for it.", false);
    } else {
      out.note = part(false, "Direct",
                      "The " + a.label +
                          " API key goes to the provider directly: no Ondrel proxy answered when the session started.",
                      true);
    }
    return out;
  }
  if (!in.base_url) {
    // Setting the base URL needs both a verified proxy and an attributable id, so a session
    // without an id stays off the proxy here.
    if (in.verified && attributable) {
      out.env = {{"ANTHROPIC_BASE_URL", url}};
      out.env.insert(out.env.end(), header_env.begin(), header_env.end());
      out.note = part(true, "Session",
                      "Model calls go through the verified Ondrel proxy (" + url + ")" + suffix +
                          ". Claude keeps its own sign-in.",
                      false);
      out.routed = true;
    } else if (in.verified) {
      out.note = part(false, "Off",
                      "This session has no id Ondrel can attribute, so the app does not route it through the proxy.",
                      false);
    } else {
      out.note = part(false, "Off",
                      "No Ondrel proxy answered when the session started, and starting it failed, so Claude goes to "
                      "its provider directly.",
                      true);
    }
    return out;
  }
  if (in.verified && local_proxy_port(*in.base_url) == in.port) {
    out.note = part(true, "Your setup",
                    "Your Claude settings send Claude through the Ondrel proxy (" + *in.base_url + ")" + suffix + ".",
                    false);
    out.env = header_env;
    out.routed = true;
  } else {
    out.note = part(false, "Off",
                    "Claude is set to " + *in.base_url +
                        ", which is not the Ondrel proxy that answers here; the app leaves it as it is.",
                    false);
  }
  return out;
}

}  // namespace ondrel

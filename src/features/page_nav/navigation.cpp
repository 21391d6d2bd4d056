#include "features/page_nav/navigation.hpp"

#include "base/text.hpp"

namespace ondrel::page_nav {

using text::ascii_lower;
using text::trim;

namespace {

bool scheme_char(char c, bool first) {
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? letter : letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Schemes whose addresses have a tuple origin (scheme, host, port); every
// other scheme's origin is opaque and equals no other address's.
bool tuple_scheme(std::string_view s) { return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp"; }

std::optional<std::string> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return std::nullopt;
}

bool same_origin(const Address& a, const Address& b) {
  if (!tuple_scheme(a.scheme) || !tuple_scheme(b.scheme)) return false;
  auto port = [](const Address& x) { return x.port ? x.port : default_port(x.scheme); };
  return a.scheme == b.scheme && a.host == b.host && port(a) == port(b);
}

}  // namespace

std::optional<Address> parse_address(std::string_view text) {
  text = trim(text);
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i)
    if (!scheme_char(text[i], i == 0)) return std::nullopt;
  Address a;
  a.scheme = ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  // Web addresses treat "\" as "/".
  const bool special = tuple_scheme(a.scheme) || a.scheme == "file";
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    a.has_authority = true;
    rest.remove_prefix(2);
    size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    a.path = std::string(rest.substr(end));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    size_t port_colon = authority.starts_with('[') ? authority.find(':', authority.find(']')) : authority.rfind(':');
    if (port_colon != std::string_view::npos) {
      std::string_view port = authority.substr(port_colon + 1);
      for (char c : port)
        if (c < '0' || c > '9') return std::nullopt;
      if (!port.empty()) a.port = std::string(port);
      authority = authority.substr(0, port_colon);
    }
    a.host = special ? ascii_lower(authority) : std::string(authority);
    if (a.port && default_port(a.scheme) == a.port) a.port.reset();
  } else {
    a.path = std::string(rest);
  }
  return a;
}

bool navigation_allowed(std::string_view address, std::optional<std::string_view> second) {
  auto a = parse_address(address);
  if (!a) return false;
  if (a->scheme == "http" || a->scheme == "https") {
    if (!second) return false;
    auto b = parse_address(*second);
    return b && same_origin(*a, *b);
  }
  if (a->scheme == "about") return !a->has_authority && (a->path == "srcdoc" || a->path == "blank");
  if (a->scheme == kAppScheme) return a->has_authority && a->host == kAppHost && !a->port;
  return false;
}

}  // namespace ondrel::page_nav

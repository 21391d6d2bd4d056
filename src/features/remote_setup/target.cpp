/*
 * Checks and splits names that arrive as text: a typed set-up target, a git remote address, a host
 * key fingerprint, a path below the home folder. parse_setup_target and read_git_url cut the text
 * at its separators first, then put the host piece through host_name_ok, and both get ports from
 * read_port_number. setup_ssh_dir and expand_home take the home folder from setup_home_dir, so
 * they agree on where it is.
 */
#include "features/remote_setup/target.hpp"

#include <array>

#include "base/text.hpp"

namespace ondrel {

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

constexpr const char* kTargetSentence = "Type an alias from ~/.ssh/config or user@host (optionally :port).";

// The suffix is removed as often as it occurs: "app.git.git" becomes "app".
void strip_git_suffix(std::string& path) {
  while (path.ends_with(".git")) path.resize(path.size() - 4);
}

// The authority and path of a URL after its scheme; none without a "/".
std::optional<GitUrl> split_url(std::string_view rest, std::string scheme) {
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = rest.substr(0, slash);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  GitUrl u{std::move(scheme), std::string(authority), std::string(rest.substr(slash + 1)), std::nullopt};
  if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    u.host = std::string(authority.substr(0, colon));
    u.port = read_port_number(authority.substr(colon + 1));
  }
  return u;
}

}  // namespace

Json SetupTarget::to_json() const { return write_record(*this); }

std::optional<uint16_t> read_port_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
    // Testing after each digit keeps n at 655359 or less, so a long run of digits cannot wrap
    // round into a valid port. Zero passes, and parse_setup_target refuses it itself.
    if (n > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(n);
}

std::expected<SetupTarget, std::string> parse_setup_target(std::string_view typed) {
  std::string_view s = text::trim(typed);
  while (s.starts_with("ssh://")) s.remove_prefix(6);
  SetupTarget t;
  std::string_view rest = s;
  // Any colon commits the text to having a port: "me@box:2222" gives port 2222 and leaves
  // "me@box", while "box:" fails because its port is empty.
  if (size_t colon = s.rfind(':'); colon != std::string_view::npos) {
    auto port = read_port_number(s.substr(colon + 1));
    if (!port || *port == 0) return std::unexpected(std::string("The port must be a number from 1 to 65535."));
    t.port = port;
    rest = s.substr(0, colon);
  }
  std::string_view host = rest;
  // The first "@" ends the user, so a second one stays in the host and is refused there.
  if (size_t at = rest.find('@'); at != std::string_view::npos) {
    std::string_view user = rest.substr(0, at);
    if (!ascii_name_ok(user, 32, "-._"))
      return std::unexpected(std::string("The user name has characters ssh does not accept."));
    t.user = std::string(user);
    host = rest.substr(at + 1);
  }
  if (!host_name_ok(host)) return std::unexpected(std::string(kTargetSentence));
  t.host = std::string(host);
  t.dest = t.user ? *t.user + "@" + t.host : t.host;
  // ssh receives dest as a plain argument, so it must not begin with "-" and be read as an option.
  // The 128 limit covers the joined text: a 32-byte user leaves at most 95 bytes for the host.
  if (!ascii_name_ok(t.dest, 128, "-.@_")) return std::unexpected(std::string(kTargetSentence));
  return t;
}

bool host_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '-' || name.front() == '.') return false;
  for (char c : name)
    if (!ascii_alnum(c) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

std::optional<GitUrl> read_git_url(std::string_view url) {
  std::string_view s = text::trim(url);
  std::optional<GitUrl> u;
  if (s.starts_with("https://") || s.starts_with("http://")) {
    u = split_url(s.substr(s.find("//") + 2), "https");
    if (!u) return std::nullopt;
    while (u->path.ends_with('/')) u->path.pop_back();
  } else if (s.starts_with("ssh://")) {
    u = split_url(s.substr(6), "ssh");
    if (!u) return std::nullopt;
  } else {
    size_t colon = s.find(':');
    if (colon == std::string_view::npos || s.substr(colon + 1).starts_with("//")) return std::nullopt;
    std::string_view before = s.substr(0, colon);
    if (size_t at = before.rfind('@'); at != std::string_view::npos) before = before.substr(at + 1);
    std::string_view path = s.substr(colon + 1);
    while (path.starts_with('/')) path.remove_prefix(1);
    u = GitUrl{"ssh", std::string(before), std::string(path), std::nullopt};
  }
  strip_git_suffix(u->path);
  if (!host_name_ok(u->host)) return std::nullopt;
  return u;
}

std::optional<std::string> forge_for_key(std::string_view host, std::string_view fingerprint) {
  struct Forge {
    std::string_view host, fingerprint, label;
  };
  // The ED25519 host keys the forges publish in their documentation.
  static constexpr std::array<Forge, 2> kForges{{
      {"github.com", "SHA256:+DiY3wvvV6TuJJhbpZisF/zLDA0zPMSvHdkr4UvCOqU", "GitHub"},
      {"gitlab.com", "SHA256:eUXGGm1YGsMAS7vkcx6JOJdOGHPem5gQp4taiCfCLB8", "GitLab.com"},
  }};
  if (fingerprint.size() != 50) return std::nullopt;
  for (const auto& f : kForges) {
    // A longer host must have a "." just before the forge's name: "gist.github.com" matches,
    // "notgithub.com" does not. The size test comes first so that the index stays inside the text.
    bool host_matches = host == f.host || (host.size() > f.host.size() && host.ends_with(f.host) &&
                                           host[host.size() - f.host.size() - 1] == '.');
    if (fingerprint == f.fingerprint && host_matches) return std::string(f.label);
  }
  return std::nullopt;
}

bool ascii_name_ok(std::string_view s, size_t max, std::string_view extra) {
  if (s.empty() || s.size() > max || s.front() == '-') return false;
  for (char c : s)
    if (!ascii_alnum(c) && extra.find(c) == std::string_view::npos) return false;
  return true;
}

std::expected<std::filesystem::path, Failure> setup_ssh_dir(bool make) {
  auto home = setup_home_dir();
  // A relative HOME would make the folder depend on the current directory, so it is refused like a
  // missing one.
  if (!home || !home->starts_with('/'))
    return std::unexpected(std::string("HOME is not set, so ~/.ssh cannot be found."));
  std::filesystem::path dir = std::filesystem::path(*home) / ".ssh";
  if (!make) return dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(system_failure(ec.value(), os_error_text(ec.value())));
  return dir;
}

std::optional<std::string> setup_home_dir() { return text::env_text("HOME"); }

std::string expand_home(std::string_view path) {
  // Only "~/" is expanded; "~" alone and "~name/key" come back unchanged.
  if (!path.starts_with("~/")) return std::string(path);
  std::string rest(path.substr(2));
  auto home = setup_home_dir();
  if (!home) return rest;
  return *home + (home->ends_with('/') ? "" : "/") + rest;
}

}  // namespace ondrel

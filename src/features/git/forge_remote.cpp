/*
 * Turns a remote's address into one forge variant by text alone, with no network access.
 * parse_forge_remote cuts the address into scheme, host, port and path segments, then tests the
 * host against the forges in a fixed order. Once a host matches a forge, a path of the wrong shape
 * gives none instead of falling through to the next forge. The segments pass safe_path_segments
 * before any forge test, so every path part in a result obeys its rules.
 */
#include "features/git/forge_remote.hpp"

#include "base/text.hpp"

namespace ondrel::git {

namespace {

constexpr std::string_view kBitbucketHost = kBitbucketCloudHost;
constexpr std::string_view kBitbucketAltSsh = "altssh.bitbucket.org";
constexpr std::string_view kAzureWeb = kAzureDevOpsHost;
constexpr std::string_view kAzureSsh = "ssh.dev.azure.com";
constexpr std::string_view kAzureOldSsh = "vs-ssh.visualstudio.com";
constexpr std::string_view kAzureOldSuffix = ".visualstudio.com";
constexpr std::string_view kGiteaPublic = "gitea.com";
constexpr std::string_view kForgejoPublic = "codeberg.org";

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string_view first_label(std::string_view host) { return host.substr(0, host.find('.')); }

// Keeps empty pieces: "a//b" gives "a", "" and "b", and an empty text gives one empty piece.
// safe_path_segments then refuses them, so doubled slashes and empty paths yield no remote.
std::vector<std::string> split_all(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    out.emplace_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

// Compares exactly, so the host must already be in lower case, as parse_forge_remote makes it.
bool is_gitea_host(std::string_view host) {
  if (host == kGiteaPublic || host == kForgejoPublic) return true;
  std::string_view label = first_label(host);
  return label == "gitea" || label == "forgejo" || label.starts_with("gitea-") || label.starts_with("forgejo-");
}

bool safe_path_segments(const std::vector<std::string>& segments) {
  for (const auto& s : segments) {
    if (s.empty() || s.size() > 200 || s == "." || s == "..") return false;
    // Escapes that decode to a slash, backslash or dot are refused in either case, since they
    // could change the path's structure once decoded; others, such as "%20", pass.
    std::string low = text::ascii_lower(s);
    if (low.find("%2f") != std::string::npos || low.find("%5c") != std::string::npos ||
        low.find("%2e") != std::string::npos)
      return false;
    for (char c : s)
      if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_' && c != '~' && c != '%') return false;
  }
  return true;
}

std::string join_path_segments(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

std::optional<ForgeRemote> parse_forge_remote(std::string_view remote) {
  std::string_view t = text::trim(remote);
  if (t.empty() || text::has_space_or_control(t)) return std::nullopt;
  std::optional<std::string> scheme;
  std::string_view authority, path;
  if (size_t sep = t.find("://"); sep != std::string_view::npos) {
    if (sep == 0) return std::nullopt;
    scheme = text::ascii_lower(t.substr(0, sep));
    if (*scheme != "ssh" && *scheme != "http" && *scheme != "https" && *scheme != "git+ssh" && *scheme != "ssh+git")
      return std::nullopt;
    std::string_view rest = t.substr(sep + 3);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  } else {
    size_t colon = t.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    authority = t.substr(0, colon);
    // A slash before the first colon means a local path, not the host:path form.
    if (authority.find('/') != std::string_view::npos) return std::nullopt;
    path = t.substr(colon + 1);
  }
  std::string_view host_part = authority;
  // Cuts at the last "@", so user details never reach the host or the result.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) host_part = authority.substr(at + 1);
  std::optional<std::string> port;
  // Without a scheme the colon has already separated host from path, so there is no port to read.
  if (scheme) {
    if (size_t colon = host_part.rfind(':'); colon != std::string_view::npos) {
      std::string_view p = host_part.substr(colon + 1);
      if (p.empty() || p.size() > 5) return std::nullopt;
      for (char c : p)
        if (c < '0' || c > '9') return std::nullopt;
      port = std::string(p);
      host_part = host_part.substr(0, colon);
    }
  }
  const std::string host = text::ascii_lower(host_part);
  if (host.empty() || host.front() == '-' || host.front() == '.') return std::nullopt;
  for (char c : host)
    if (!ascii_alnum(c) && c != '-' && c != '.') return std::nullopt;

  while (path.ends_with('/')) path.remove_suffix(1);
  // Runs after the trailing slashes are gone, so "team/app.git/" also ends as "team/app".
  if (path.size() > 3 && path.ends_with(".git")) path.remove_suffix(4);
  std::vector<std::string> seg = split_all(path, '/');
  if (!safe_path_segments(seg)) return std::nullopt;
  // The form without a scheme counts as ssh, and the search also catches "git+ssh" and "ssh+git".
  const bool ssh = !scheme || scheme->find("ssh") != std::string::npos;

  if (host == kBitbucketHost || host == kBitbucketAltSsh) {
    if (seg.size() != 2) return std::nullopt;
    return BitbucketCloud{seg[0], seg[1]};
  }
  if (host == kAzureWeb) {
    if (ssh) return std::nullopt;
    // The short form leaves out the project, which then takes the repository's name:
    // "org/_git/app" gives project "app" and repo "app".
    if (seg.size() == 3 && seg[1] == "_git") return AzureDevOps{seg[0], seg[2], seg[2], host};
    if (seg.size() == 4 && seg[2] == "_git") return AzureDevOps{seg[0], seg[1], seg[3], host};
    return std::nullopt;
  }
  // Has to come before the suffix test below, which kAzureOldSsh would also match. The result
  // names the web host, because the ssh host is not where the API lives.
  if (host == kAzureSsh || host == kAzureOldSsh) {
    if (!ssh || seg.size() != 4 || seg[0] != "v3") return std::nullopt;
    return AzureDevOps{seg[1], seg[2], seg[3], std::string(kAzureWeb)};
  }
  if (host.ends_with(kAzureOldSuffix)) {
    // Here the organization is the host's first label, not a path segment; a remainder that still
    // contains a dot is refused.
    std::string org = host.substr(0, host.size() - kAzureOldSuffix.size());
    if (ssh || org.empty() || org.find('.') != std::string::npos) return std::nullopt;
    std::vector<std::string> s = seg;
    // This optional leading segment is dropped so that both shapes below can count from the same
    // start.
    if (!s.empty() && s[0] == "DefaultCollection") s.erase(s.begin());
    if (s.size() == 2 && s[0] == "_git") return AzureDevOps{org, s[1], s[1], host};
    if (s.size() == 3 && s[1] == "_git") return AzureDevOps{org, s[0], s[2], host};
    return std::nullopt;
  }
  if (is_gitea_host(host)) {
    if (seg.size() != 2) return std::nullopt;
    // An ssh port says nothing about the web server, so it is dropped; a port from an http address
    // is kept, as in "host:3000".
    std::string auth = (ssh || !port) ? host : host + ":" + *port;
    std::string sch = ssh ? "https" : *scheme;
    return Gitea{sch + "://" + auth, auth, seg[0], seg[1]};
  }
  if (ssh) {
    std::string_view label = first_label(host);
    // Over ssh the path has no telling segment, so the host label or the port must identify the
    // forge. An absent port compares unequal.
    bool bitbucket = label == "bitbucket" || label.starts_with("bitbucket-") || port == "7999";
    if (!bitbucket || seg.size() != 2) return std::nullopt;
    return BitbucketServer{"https://" + host, host, seg[0], seg[1]};
  }
  // Over http the "scm" segment is the sign, and whatever precedes it is the server's context
  // path. "git/scm/PROJ/app" matches at i = 1 with 4 segments, giving a base ending in "/git",
  // project "PROJ" and repo "app". The first "scm" decides: unless exactly two segments follow it,
  // the answer is none.
  for (size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] != "scm") continue;
    if (seg.size() != i + 3) return std::nullopt;
    std::string auth = port ? host + ":" + *port : host;
    std::vector<std::string> context(seg.begin(), seg.begin() + static_cast<long>(i));
    return BitbucketServer{*scheme + "://" + auth + join_path_segments(context), auth, seg[i + 1], seg[i + 2]};
  }
  return std::nullopt;
}

}  // namespace ondrel::git

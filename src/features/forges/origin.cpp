/*
 * Works out which forge, host and project path a remote URL names, and which tea login belongs to
 * a host. project_forge_origin asks git for the URL, parse_origin_for_forge adds the hosts of
 * tea's logins when no host is given, and parse_forge_url splits and checks the text. Host names
 * from URLs and from tea logins are both lowered first, so they can be compared by plain equality.
 * What cannot be used is refused with a sentence, not a Failure.
 */
#include "features/forges/origin.hpp"

#include <algorithm>
#include <map>

#include "base/failure.hpp"
#include "base/login_env.hpp"
#include "base/places.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/git/forge_remote.hpp"
#include "features/hostfs/helpers.hpp"

namespace ondrel::forges {

namespace {

constexpr std::string_view kNotForgeUrl = "origin is not a forge URL";

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Reads whole code points, so spaces outside ASCII are found too.
bool has_space_or_control_anywhere(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = text::next_code_point(s, i);
    if (text::is_unicode_space(c) || text::is_control(c)) return true;
  }
  return false;
}

// Takes lower case only, so callers lower the name first. An empty label fails, which refuses
// "a..b" and a dot at either end.
bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string_view first_label(std::string_view host) { return host.substr(0, host.find('.')); }

// The first label decides for servers under other names: "gitlab" and "gitlab-eu" match,
// "mygitlab" does not.
bool is_gitlab_host(std::string_view host) {
  if (host == kGitLabHost) return true;
  auto label = first_label(host);
  return label == "gitlab" || label.starts_with("gitlab-");
}

}  // namespace

std::string_view forge_tool_name(ForgeKind kind) {
  switch (kind) {
    case ForgeKind::GitLab: return "glab";
    case ForgeKind::GitHub: return "gh";
    case ForgeKind::Gitea: return "tea";
  }
  // Reached only by a value outside the enum.
  return "gh";
}

std::string_view forge_kind_name(ForgeKind kind) {
  switch (kind) {
    case ForgeKind::GitLab: return "gitlab";
    case ForgeKind::GitHub: return "github";
    case ForgeKind::Gitea: return "gitea";
  }
  return "github";
}

// GitLab writes a merge request as !12, the others write a pull request as #12.
std::string_view forge_sign(ForgeKind kind) { return kind == ForgeKind::GitLab ? "!" : "#"; }

// The first character must be a letter or digit, so ".." and names that would read as a
// command-line option are refused.
bool valid_path_segment(std::string_view s) {
  if (s.empty() || s.size() > 100 || !ascii_alnum(s.front())) return false;
  for (char c : s)
    if (!ascii_alnum(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

std::expected<ForgeOrigin, std::string> parse_forge_url(std::string_view url,
                                                        const std::vector<std::string>& tea_hosts) {
  auto fail = [](std::string_view why) { return std::unexpected(std::string(why)); };
  std::string_view s = text::trim(url);
  if (s.empty() || has_space_or_control_anywhere(s)) return fail(kNotForgeUrl);

  std::string_view host_text, path_text;
  if (auto sep = s.find("://"); sep != std::string_view::npos) {
    std::string scheme = text::ascii_lower(s.substr(0, sep));
    if (scheme != "ssh" && scheme != "git" && scheme != "http" && scheme != "https") return fail(kNotForgeUrl);
    std::string_view rest = s.substr(sep + 3);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return fail(kNotForgeUrl);
    std::string_view authority = rest.substr(0, slash);
    path_text = rest.substr(slash + 1);
    // The last "@" ends the user information, which may hold others; none of it reaches the
    // origin.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (auto colon = authority.find(':'); colon != std::string_view::npos) {
      std::string_view port = authority.substr(colon + 1);
      // A port must be digits, but it is dropped: the origin carries the host name alone.
      if (port.empty()) return fail(kNotForgeUrl);
      for (char c : port)
        if (c < '0' || c > '9') return fail(kNotForgeUrl);
      authority = authority.substr(0, colon);
    }
    host_text = authority;
  } else {
    // The short form needs a colon, so a plain folder path ends here.
    auto colon = s.find(':');
    if (colon == std::string_view::npos) return fail(kNotForgeUrl);
    host_text = s.substr(0, colon);
    path_text = s.substr(colon + 1);
    if (auto at = host_text.find('@'); at != std::string_view::npos) {
      if (!valid_path_segment(host_text.substr(0, at))) return fail(kNotForgeUrl);
      host_text = host_text.substr(at + 1);
    }
  }

  std::string host = text::ascii_lower(host_text);
  if (!valid_host(host)) return fail("origin has no valid host");

  while (!path_text.empty() && path_text.front() == '/') path_text.remove_prefix(1);
  while (!path_text.empty() && path_text.back() == '/') path_text.remove_suffix(1);
  // Slashes are stripped before this, so "app.git/" loses its suffix too. One ".git" is removed,
  // not several.
  if (path_text.ends_with(".git")) path_text.remove_suffix(4);
  std::vector<std::string> segments;
  size_t start = 0;
  // "a//b" and an empty path yield an empty segment, which valid_path_segment then refuses.
  while (true) {
    size_t slash = path_text.find('/', start);
    segments.emplace_back(
        path_text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (const auto& seg : segments)
    if (!valid_path_segment(seg)) return fail("origin has no group/project path");

  // The order matters: a host whose name marks it as GitLab stays GitLab even when tea has a login
  // for it.
  ForgeKind kind;
  if (host == kGitHubHost) {
    if (segments.size() != 2) return fail("a GitHub origin is exactly owner/repo");
    kind = ForgeKind::GitHub;
  } else if (is_gitlab_host(host)) {
    if (segments.size() < 2 || segments.size() > 6) return fail("origin has no group/project path");
    kind = ForgeKind::GitLab;
  } else if (git::is_gitea_host(host) || std::find(tea_hosts.begin(), tea_hosts.end(), host) != tea_hosts.end()) {
    if (segments.size() != 2) return fail("a Gitea or Forgejo origin is exactly owner/repo");
    kind = ForgeKind::Gitea;
  } else {
    return fail("origin (" + host +
                ") is not GitLab, GitHub, Gitea or Forgejo (for another Gitea or Forgejo server, sign in with tea "
                "login add)");
  }
  // Later segments may hold dots, as in "team/site.js"; with none in the first, the path cannot be
  // read as host/owner/repo.
  if (segments.front().find('.') != std::string::npos) return fail("origin's path starts with a host-like name");

  std::string path;
  for (const auto& seg : segments) {
    if (!path.empty()) path += '/';
    path += seg;
  }
  return ForgeOrigin{std::move(host), std::move(path), kind};
}

// With a host given, this computer's tea logins are not read, and only hosts known to
// git::is_gitea_host count as Gitea.
std::expected<ForgeOrigin, std::string> parse_origin_for_forge(const std::optional<std::string>& host,
                                                               std::string_view url) {
  std::vector<std::string> tea_hosts;
  if (!host) {
    auto env = login_shell_env();
    std::optional<std::map<std::string, std::string>> vars;
    if (env) vars = *env;
    for (auto& login : parse_tea_logins(read_tea_config(vars))) tea_hosts.push_back(std::move(login.host));
  }
  return parse_forge_url(url, tea_hosts);
}

std::expected<ForgeOrigin, std::string> project_forge_origin(HostFileService& host_files,
                                                             const std::optional<std::string>& host,
                                                             const std::string& folder) {
  auto run = TRY(sentence_only(host_git(host_files, host, folder, {"config", "--get", "remote.origin.url"})));
  // git config --get exits with 1 when the key is not set; any other nonzero code gets the same
  // sentence.
  if (run.code != 0) return std::unexpected(std::string("the folder has no origin remote"));
  return parse_origin_for_forge(host, text::trim(process::utf8_lossy(run.out)));
}

std::string percent_encode_bytes(std::string_view bytes) { return ondrel::text::percent_encode_unreserved(bytes); }

// GitLab's API takes the whole path as one URL part: "team/app" becomes "team%2Fapp". Slashes are
// all that needs encoding in a path that passed valid_path_segment, whose other characters are
// unreserved.
std::string gitlab_project_id(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '/') out += "%2F";
    else out += c;
  }
  return out;
}

// ---- tea's configuration

namespace {

// A login whose keys are still being read; either may be absent until push_tea_login looks at it.
struct PendingLogin {
  std::optional<std::string> name, url;
};

// A leading "-" is refused because the name is handed to tea as an argument after "--login".
bool valid_login_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '-') return false;
  for (char c : name)
    if (!ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// Closes the entry and leaves it empty in every case, so calling it with nothing open does no
// harm. A login without a name, a URL with a scheme or a valid host part and name is dropped
// silently.
void push_tea_login(std::optional<PendingLogin>& entry, std::vector<TeaLogin>& logins) {
  if (!entry) return;
  PendingLogin e = std::move(*entry);
  entry.reset();
  if (!e.name || !e.url) return;
  std::string_view url = text::trim(*e.url);
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return;
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find('/'));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  rest = rest.substr(0, rest.find(':'));
  if (rest.empty() || !valid_login_name(*e.name)) return;
  logins.push_back({std::move(*e.name), text::ascii_lower(rest)});
}

std::string_view strip_quotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

// Only the first colon splits, so a URL value keeps its own colons. A repeated key replaces the
// earlier value.
void read_key_line(std::string_view line, std::optional<PendingLogin>& entry) {
  if (!entry) return;
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view key = text::trim(line.substr(0, colon));
  std::string value(strip_quotes(text::trim(line.substr(colon + 1))));
  if (key == "name") entry->name = std::move(value);
  else if (key == "url") entry->url = std::move(value);
}

}  // namespace

// Reads just the part of YAML it needs, line by line: the list under a top-level "logins:" and the
// name and url keys of its items.
std::vector<TeaLogin> parse_tea_logins(std::string_view config) {
  std::vector<TeaLogin> logins;
  std::optional<PendingLogin> entry;
  bool in_logins = false;
  size_t pos = 0;
  while (pos <= config.size()) {
    size_t nl = config.find('\n', pos);
    std::string_view line = config.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // One past the end stops the loop after a last line without a line feed.
    pos = nl == std::string_view::npos ? config.size() + 1 : nl + 1;
    line = text::trim_end(line);
    std::string_view body = text::trim_start(line);
    if (body.empty() || body.front() == '#') continue;
    // The end is already trimmed, so a difference in length can only come from leading white
    // space.
    bool indented = body.size() != line.size();
    // A top-level key closes the open login and decides whether a login list follows. A "-" in the
    // first column is no such key, since YAML allows list items without indent.
    if (!indented && line.front() != '-') {
      push_tea_login(entry, logins);
      in_logins = line == "logins:";
      continue;
    }
    if (!in_logins) continue;
    if (body.starts_with("- ")) {
      push_tea_login(entry, logins);
      entry.emplace();
      // The item's first key may stand on the dash line itself, as in "- name: work".
      read_key_line(text::trim_start(body.substr(2)), entry);
    } else {
      read_key_line(body, entry);
    }
  }
  // The last login has no later line to close it.
  push_tea_login(entry, logins);
  return logins;
}

// The first login for the host wins. `host` must be lower case, as the parsed hosts are.
std::optional<std::string> tea_login_for_host(std::string_view host, std::string_view config) {
  for (auto& login : parse_tea_logins(config))
    if (login.host == host) return std::move(login.name);
  return std::nullopt;
}

// Puts the flag after the first two arguments: {"a", "b", "c"} with login "work" becomes a b
// --login work c. A shorter list gets it at the end.
std::vector<std::string> tea_login_args(const std::vector<std::string>& args, const std::string& login) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size() && i < 2; ++i) out.push_back(args[i]);
  out.push_back("--login");
  out.push_back(login);
  for (size_t i = 2; i < args.size(); ++i) out.push_back(args[i]);
  return out;
}

}  // namespace ondrel::forges

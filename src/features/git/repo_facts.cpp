/*
 * Reads repository facts by running git and taking its text output apart. The remote functions
 * start from "git remote -v" and sort each URL by host name first and by its parsed form second;
 * the default branch and the glab argument are then worked out from that list in JSON form.
 * Nothing is kept between calls, so each answer reflects the repository at that moment. Where
 * several remotes would do, the one named origin is preferred.
 */
#include "features/git/repo_facts.hpp"

#include <filesystem>
#include <vector>

#include "base/failure.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/unicode_case.hpp"
#include "features/git/forge_remote.hpp"
#include "features/git/runners.hpp"

namespace ondrel::git {

namespace {

struct RemoteLine {
  std::string name, url;
};

// The name and URL of each "git remote -v" line with at least two words.
std::optional<std::vector<RemoteLine>> remote_lines(const std::string& cwd) {
  // nullopt means git failed; a repository without remotes gives an empty vector instead.
  auto out = run_git(cwd, {"remote", "-v"});
  if (!out) return std::nullopt;
  std::vector<RemoteLine> lines;
  const std::string decoded = process::utf8_lossy(*out);
  for (auto line : split_lines(decoded)) {
    auto words = split_words(line);
    if (words.size() >= 2) lines.push_back({std::string(words[0]), std::string(words[1])});
  }
  return lines;
}

}  // namespace

// User information goes before the cut at ":" or "/", since "user:pw@host" has a colon of its own.
// "git@Host:grp/app.git" becomes "Host:grp/app.git", then "Host", then "host". A port is cut off
// too.
std::string remote_host(std::string_view url) {
  if (size_t sep = url.find("://"); sep != std::string_view::npos) url.remove_prefix(sep + 3);
  if (size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  url = url.substr(0, url.find_first_of(":/"));
  return text::unicode_lower(url);
}

std::string forge_kind_of_remote(std::string_view url) {
  // The host's name is tried before the URL is parsed, so a self-hosted server with "gitlab"
  // anywhere in its host counts as GitLab.
  const std::string host = remote_host(url);
  if (host.find("github") != std::string::npos) return "github";
  if (host.find("gitlab") != std::string::npos) return "gitlab";
  auto forge = parse_forge_remote(url);
  if (!forge) return "other";
  if (std::holds_alternative<BitbucketCloud>(*forge) || std::holds_alternative<BitbucketServer>(*forge))
    return "bitbucket";
  if (std::holds_alternative<AzureDevOps>(*forge)) return "azure";
  return "gitea";
}

std::vector<Remote> read_remotes(const std::string& cwd) {
  std::vector<Remote> out;
  auto lines = remote_lines(cwd);
  if (!lines) return out;
  for (const auto& l : *lines) {
    // git prints each remote for fetch and again for push; the first line for a name is kept. Host
    // and kind are taken from the raw URL, and only the stored url is redacted.
    bool seen = false;
    for (const auto& r : out) seen = seen || r.name == l.name;
    if (seen) continue;
    out.push_back({l.name, redact_url_userinfo(l.url), remote_host(l.url), forge_kind_of_remote(l.url)});
  }
  return out;
}

Json list_remotes(const std::string& cwd) { return write_record(read_remotes(cwd)); }

// Unlike read_remotes, this hands back the URL with any user information still in it, so it should
// not be shown or logged as it is.
std::optional<std::string> forge_remote_url(const std::string& cwd, std::string_view kind) {
  auto lines = remote_lines(cwd);
  if (!lines) return std::nullopt;
  std::optional<std::string> first;
  for (const auto& l : *lines) {
    if (forge_kind_of_remote(l.url) != kind) continue;
    if (l.name == "origin") return l.url;
    if (!first) first = l.url;
  }
  return first;
}

// `remotes` comes from the caller, so its shape is checked before use. The remote's name must pass
// the branch-name check because it becomes part of a ref path.
std::optional<std::string> default_branch(const std::string& cwd, const Json& remotes) {
  if (!remotes.is_array() || remotes.empty()) return std::nullopt;
  const Json* pick = &remotes[0];
  for (const auto& r : remotes)
    if (r.is_object() && r.value("name", Json()) == "origin") {
      pick = &r;
      break;
    }
  if (!pick->is_object() || !pick->contains("name") || !(*pick)["name"].is_string()) return std::nullopt;
  const std::string name = (*pick)["name"].get<std::string>();
  if (!is_valid_branch_name(name)) return std::nullopt;
  const std::string prefix = "refs/remotes/" + name + "/";
  if (auto target = git_output(cwd, {"symbolic-ref", "-q", prefix + "HEAD"})) {
    // The remote's HEAD can point at a tracking branch that has since been pruned, so the target
    // must resolve too. Only the prefix is cut, which keeps slashes: refs/remotes/origin/release/2
    // gives "release/2".
    if (git_output(cwd, {"rev-parse", "-q", "--verify", *target}) && target->starts_with(prefix) &&
        target->size() > prefix.size())
      return target->substr(prefix.size());
  }
  // Without a usable HEAD, a common name is taken only if its tracking branch exists locally; main
  // is tried before master.
  for (const char* b : {"main", "master"})
    if (git_output(cwd, {"rev-parse", "-q", "--verify", prefix + b})) return std::string(b);
  return std::nullopt;
}

std::string glab_repo_arg(const std::string& cwd) {
  Json remotes = list_remotes(cwd);
  const Json* pick = nullptr;
  for (const auto& r : remotes)
    if (r["kind"] == "gitlab" && r["name"] == "origin") {
      pick = &r;
      break;
    }
  if (!pick)
    for (const auto& r : remotes)
      if (r["kind"] == "gitlab") {
        pick = &r;
        break;
      }
  if (!pick || !(*pick)["url"].is_string()) return "";
  const std::string url = (*pick)["url"].get<std::string>();
  std::string_view rest = url;
  bool url_form = false;
  if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
    rest.remove_prefix(sep + 3);
    url_form = true;
  }
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // In a URL the path starts at the first "/", which skips a port; in the scp-like form it starts
  // at the ":". So "git@host:grp/app.git" leaves "grp/app".
  size_t cut = rest.find(url_form ? '/' : ':');
  if (cut == std::string_view::npos) return "";
  std::string_view path = rest.substr(cut + 1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.ends_with(".git")) path.remove_suffix(4);
  // At least a group and a project are needed, with no empty segment between them; deeper groups
  // such as "a/b/c" pass.
  if (path.find('/') == std::string_view::npos || path.starts_with('/') || path.ends_with('/') ||
      path.find("//") != std::string_view::npos)
    return "";
  for (char c : path)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '/' || c == '_'))
      return "";
  return " -R " + process::shell_quote(path);
}

bool is_valid_branch_name(std::string_view name) {
  // A leading "-" would read as an option and a leading "+" as a forced refspec, while ".." is
  // git's range syntax. The allowed letters leave out spaces, quotes and other shell characters,
  // so the name stays one word.
  if (name.empty() || name.size() > 249 || name.front() == '+' || name.front() == '-') return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '.' || c == '/' || c == '_' || c == '@'))
      return false;
  return true;
}

std::optional<std::string> git_repo_root(const std::string& cwd) {
  std::error_code ec;
  // No folder's name holds a NUL; the system would read the text only up to it.
  if (cwd.empty() || cwd.find('\0') != std::string::npos || !std::filesystem::is_directory(cwd, ec))
    return std::nullopt;
  // --show-prefix gives the folder's place below the top, which lets the top be cut from `cwd` as
  // the caller spelled it: /w/app/src with "src/" gives /w/app. At the top the prefix is empty and
  // `cwd` itself comes back, less any trailing slashes.
  auto out = run_git(cwd, {"rev-parse", "--show-prefix"});
  if (!out) return std::nullopt;
  std::string prefix = process::utf8_lossy(*out);
  while (!prefix.empty() && (prefix.back() == '\n' || prefix.back() == '\r')) prefix.pop_back();
  return strip_path_suffix(cwd, prefix);
}

std::optional<std::string> strip_path_suffix(std::string_view path, std::string_view suffix) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  while (!suffix.empty() && suffix.back() == '/') suffix.remove_suffix(1);
  if (suffix.empty()) return std::string(path);
  // The comparison runs on a copy with forward slashes. Both texts have the same length, so an
  // index found in the copy fits `path`, whose own separators are returned.
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.size() <= suffix.size() || !std::string_view(p).ends_with(suffix)) return std::nullopt;
  // The suffix must begin at a separator. For /w/app/src/ui and "src/ui", sep is 13 - 6 - 1 = 6, a
  // slash, giving /w/app; for /w/mysrc and "src" it is 4, the letter y, giving none. A separator
  // at 0 would leave an empty path and gives none as well.
  size_t sep = p.size() - suffix.size() - 1;
  if (p[sep] != '/' || sep == 0) return std::nullopt;
  return std::string(path.substr(0, sep));
}

std::expected<std::string, std::string> git_origin(const std::string& root) {
  // TRY returns early with the system's text when the process call itself fails; a git that ran
  // but failed, or printed nothing, ends as "no origin".
  auto r = TRY(sentence_only(process::run(process::Command::argv("git", {"-C", root, "remote", "get-url", "origin"}))));
  std::string url(text::trim(process::utf8_lossy(r.out)));
  if (r.status.success() && !url.empty()) return url;
  return std::unexpected(std::string("no origin"));
}

}  // namespace ondrel::git

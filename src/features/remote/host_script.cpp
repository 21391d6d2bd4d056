/*
 * Builds pieces of shell for host scripts, checks the paths that go into them and splits the
 * scripts' output into tagged sections. A path first passes a check of its text, is then quoted
 * into a script, and is finally resolved on the host by the prelude, which ends the script when
 * the result lies outside the allowed folders. The parser and the scripts share one convention,
 * "@@" followed by a tag, so a change to either side must be made to both.
 */
#include "features/remote/host_script.hpp"

#include <chrono>

#include "base/process.hpp"
#include "base/text.hpp"
#include "features/remote/runner.hpp"

namespace ondrel {

namespace {

bool is_tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_tag(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_tag_char(c)) return false;
  return true;
}

bool has_control(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (text::is_control(text::next_code_point(s, i))) return true;
  return false;
}

// Keeps empty pieces: "a//b" gives "a", "" and "b", and empty text gives one empty piece. The
// result thus has at least one element, which is_valid_remote_path relies on when it takes the
// front.
std::vector<std::string_view> split_slash(std::string_view s) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t at = s.find('/', start);
    if (at == std::string_view::npos) {
      pieces.push_back(s.substr(start));
      return pieces;
    }
    pieces.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool is_allowed_folder_name(std::string_view piece) {
  return piece == "src" || piece == "ondrel-orchestrator" || piece == "rovu-zavoz";
}

// Resolves a path that need not exist yet: realpath -m, else a walk up to
// the nearest existing folder (no links, no "." or ".." in what is left).
constexpr std::string_view kResolveFunction =
    "__rp() { realpath -m -- \"$1\" 2>/dev/null && return; __a=$1; __t=; while [ ! -d \"$__a\" ]; do "
    "[ -L \"$__a\" ] && return 1; case \"$__a\" in /*) ;; *) return 1;; esac; __t=\"/${__a##*/}$__t\"; "
    "__a=${__a%/*}; [ -n \"$__a\" ] || __a=/; done; case \"$__a\" in /*) ;; *) return 1;; esac; "
    "case \"$__t/\" in */../*|*/./*) return 1;; esac; __a=$(cd -P -- \"$__a\" && pwd -P) || return 1; "
    "printf '%s\\n' \"${__a%/}$__t\"; }; ";

}  // namespace

MarkerSections parse_marker_lines(std::string_view output) {
  std::string all = process::utf8_lossy(output);
  MarkerSections sections;
  std::optional<std::string> current;
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    size_t end = nl == std::string::npos ? all.size() : nl + 1;
    std::string_view line(all.data() + start, end - start);
    start = end;
    std::string_view t = text::trim_end(line);
    if (t.size() > 2 && t.starts_with("@@") && is_tag(t.substr(2))) {
      current = std::string(t.substr(2));
      // A tag seen again keeps its earlier text, and the new lines are appended to it.
      sections.try_emplace(*current);
      continue;
    }
    // Text before the first tag, such as a login greeting, belongs to no section and is dropped.
    if (!current) continue;
    // A command whose output lacks a final line feed leaves the next tag glued to it. "abc@@done"
    // therefore adds "abc" and a line feed to the open section, then opens "done".
    size_t at = t.rfind("@@");
    if (at != std::string_view::npos && at >= 1 && is_tag(t.substr(at + 2))) {
      sections[*current].append(t.substr(0, at)).push_back('\n');
      current = std::string(t.substr(at + 2));
      sections.try_emplace(*current);
      continue;
    }
    sections[*current].append(line);
  }
  return sections;
}

std::optional<std::string> marker_value(const MarkerSections& sections, std::string_view tag) {
  auto it = sections.find(tag);
  if (it == sections.end()) return std::nullopt;
  std::string_view v = text::trim(it->second);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> marker_done(const MarkerSections& sections) {
  auto it = sections.find("done");
  if (it == sections.end()) return std::nullopt;
  return it->second;
}

bool is_valid_remote_path(std::string_view path) {
  if (path.empty() || path.size() > 1024 || path.front() == '-' || has_control(path)) return false;
  bool home_form = path.starts_with("~/");
  std::string_view rest;
  if (home_form) {
    rest = path.substr(2);
  } else {
    if (path.front() != '/') return false;
    size_t first = path.find_first_not_of('/');
    rest = first == std::string_view::npos ? std::string_view() : path.substr(first);
  }
  auto pieces = split_slash(rest);
  for (auto p : pieces)
    if (p == "." || p == "..") return false;
  // For "~/" the first piece must be an allowed name. For an absolute path the home folder is
  // unknown here, so the name may stand anywhere: "/home/u/src/x" passes, and so does "/opt/src".
  // The prelude on the host settles where it really lies.
  if (home_form) return is_allowed_folder_name(pieces.front());
  for (auto p : pieces)
    if (is_allowed_folder_name(p)) return true;
  return false;
}

bool is_valid_abs_path(std::string_view path) {
  if (path.empty() || path.size() > 4095 || path.front() != '/' || has_control(path)) return false;
  // Unlike is_valid_remote_path, this lets "." pieces through and asks for no particular folder
  // name.
  for (auto p : split_slash(path))
    if (p == "..") return false;
  return true;
}

std::optional<std::string> orchestrator_dir_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string_view t = text::trim(*name);
  if (t == "ondrel-orchestrator" || t == "rovu-zavoz") return std::string(t);
  return std::nullopt;
}

std::string shell_quote_remote_path(std::string_view path) {
  if (path == "~") return "\"$HOME\"";
  // "$HOME" must stay outside the single quotes so that the host's shell expands it, while the
  // rest of the path is taken literally.
  if (path.starts_with("~/")) return "\"$HOME\"/" + process::shell_quote(path.substr(2));
  return process::shell_quote(path);
}

std::string with_realpath_prelude(std::string_view var) {
  // When the home folder does not resolve, __p is emptied too. Otherwise the patterns would shrink
  // to "/src" and the like and match folders at the root. Each allowed folder has two patterns,
  // itself and anything below it with the slash, so "~/src2" does not match.
  return std::string(kResolveFunction) + "__r=$(__rp \"$HOME\"); __p=$(__rp \"$" + std::string(var) +
         "\"); [ -n \"$__r\" ] || __p=; case \"$__p\" in "
         "\"$__r/src\"|\"$__r/src/\"*|\"$__r/ondrel-orchestrator\"|\"$__r/ondrel-orchestrator/\"*|"
         "\"$__r/rovu-zavoz\"|\"$__r/rovu-zavoz/\"*) ;; *) echo @@jail; echo \"$__p\"; exit 9;; esac\n";
}

std::string outside_allowed_sentence(std::string_view path, std::string_view alias) {
  return std::string(path) + " is outside ~/src and ~/ondrel-orchestrator on " + std::string(alias) +
         "; the app only works there.";
}

std::optional<std::string> check_host_paths(const std::string& alias, const std::optional<std::string>& first,
                                            const std::vector<std::string>& paths) {
  std::vector<std::string> all;
  if (first) all.push_back(*first);
  all.insert(all.end(), paths.begin(), paths.end());
  for (const auto& path : all) {
    if (!is_valid_remote_path(path)) return outside_allowed_sentence(path, alias);
    std::string script = "D=" + shell_quote_remote_path(path) + "\n" + with_realpath_prelude("D") + "echo @@ok\n";
    auto run = run_host_shell(alias, script, std::nullopt, std::chrono::seconds(20));
    if (!run) return run.error();
    // "@@ok" is printed only when the prelude let the script go on, so its absence is read as a
    // refusal whatever else was printed.
    if (process::utf8_lossy(run->out).find("@@ok") == std::string::npos) return outside_allowed_sentence(path, alias);
  }
  return std::nullopt;
}

std::string host_run_tmux_prefix(const HostRun& run) {
  return process::shell_quote(run.tmux_bin) + " -S " + process::shell_quote(run.tmux_sock);
}

std::string ssh_identity_test_line(std::string_view key_file, std::string_view host) {
  std::string q = process::shell_quote(host);
  // "ssh -G" prints the effective settings without connecting. A passing line leaves `bad` as it
  // was, so the script must clear it beforehand; with several failing hosts the last one stays in
  // it.
  return "ssh -G " + q + " 2>/dev/null | grep -q '^identityfile .*/" + std::string(key_file) + "$' || bad=" + q + ";\n";
}

std::string ssh_identity_test_lines(std::string_view key_file, const std::vector<std::string>& hosts) {
  std::string lines;
  for (const auto& h : hosts) lines += ssh_identity_test_line(key_file, h);
  return lines;
}

}  // namespace ondrel

/*
 * Asks the companion tool for its version and grades the answer. probe_tool_status picks the
 * command, ondrel_cli_version_check runs it with a limit of 20 seconds, classify_version_run sorts
 * the outcome into found, not found or failed, and tool_status compares a found version with the
 * needed one. The steps pass plain values and keep nothing between calls.
 */
#include "features/companion/setup/version.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "base/login_env.hpp"
#include "base/text.hpp"
#include "features/companion/client/program.hpp"

namespace ondrel {

namespace {

// The empty text needs its own test, since all_of holds for an empty range. A number past 64 bits
// gives none, because from_chars then reports an error.
std::optional<uint64_t> decimal(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Passes over whatever a login shell prints around the answer: the first line holding the name in
// any letter case wins.
std::optional<std::string> naming_line(const std::string& out) {
  const std::string decoded = process::utf8_lossy(out);
  for (auto line : text::lines(decoded))
    if (text::ascii_lower(line).find("ondrel") != std::string::npos) return std::string(text::trim(line));
  return std::nullopt;
}

bool regular_file(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<VersionTriple> version_in_text(std::string_view text) {
  // Words end at white space (any Unicode kind) and at parentheses.
  auto sep_at = [&text](size_t at, size_t& next) {
    next = at;
    char32_t c = text::next_code_point(text, next);
    return c == '(' || c == ')' || text::is_unicode_space(c);
  };
  size_t i = 0, next = 0;
  while (i < text.size()) {
    while (i < text.size() && sep_at(i, next)) i = next;
    size_t start = i;
    while (i < text.size() && !sep_at(i, next)) i = next;
    std::string_view word = text.substr(start, i - start);
    if (word.empty()) continue;
    while (!word.empty() && word[0] == 'v') word.remove_prefix(1);
    // With "ondrel v3.12.15-rc1" the first word has no dots and is passed over; the second loses
    // its "v", then "-rc1", and gives {3, 12, 15}.
    word = word.substr(0, word.find_first_of("-+"));
    auto d1 = word.find('.');
    if (d1 == std::string_view::npos) continue;
    auto d2 = word.find('.', d1 + 1);
    if (d2 == std::string_view::npos || word.find('.', d2 + 1) != std::string_view::npos) continue;
    auto a = decimal(word.substr(0, d1)), b = decimal(word.substr(d1 + 1, d2 - d1 - 1)),
         c = decimal(word.substr(d2 + 1));
    if (a && b && c) return VersionTriple{*a, *b, *c};
  }
  return std::nullopt;
}

std::vector<std::string> version_fallback_folders() {
  std::vector<std::string> folders;
  if (auto home = text::env_text("HOME")) {
    folders.push_back(*home + "/.local/bin");
    folders.push_back(*home + "/.cargo/bin");
  }
  folders.push_back("/opt/homebrew/bin");
  folders.push_back("/usr/local/bin");
  if (auto path = text::env_text("PATH")) {
    size_t start = 0;
    for (;;) {
      size_t colon = path->find(':', start);
      std::string part = path->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!part.empty()) folders.push_back(part);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return folders;
}

VersionCheck classify_version_run(const std::expected<TimedRun, Failure>& run,
                                  const std::vector<std::string>& folders) {
  using K = VersionCheck::Kind;
  if (!run) return {K::Failed, "ondrel --version: " + run.error().sentence};
  // The line counts only with exit status 0; a failing run that names the tool, as a shell's error
  // message does, falls through to the tests below.
  if (auto line = naming_line(run->out); line && run->status.success()) return {K::Found, *line};
  if (!run->status.exited) return {K::Failed, "ondrel --version was ended by a signal"};
  // 127 is the shell's status for a command it could not find, so just that status leads to the
  // folder search.
  if (run->status.code != 127)
    return {K::Failed, "ondrel --version printed no version (exit " + std::to_string(run->status.code) + ")"};
  for (const auto& folder : folders) {
    std::string p = folder + (folder.ends_with('/') ? "" : "/") + "ondrel";
    if (regular_file(p)) return {K::Failed, p + " is there, but not on the login PATH"};
  }
  return {K::NotFound, "ondrel not found on the login PATH"};
}

VersionCheck ondrel_cli_version_check(const process::Command& cmd) {
  return classify_version_run(run_with_timeout(cmd, std::chrono::seconds(20)), version_fallback_folders());
}

ToolStatus tool_status(const VersionCheck& check, std::optional<std::string> path) {
  ToolStatus out;
  out.path = std::move(path);
  switch (check.kind) {
    case VersionCheck::Kind::Found: {
      out.version = check.text;
      auto need = version_in_text(kOndrelNeed), have = version_in_text(check.text);
      // Arrays compare number by number: 3.9.20 is older than 3.12.15 because 9 is less than 12,
      // where a text comparison would say the reverse. A line without a readable version counts as
      // ok.
      out.state = need && have && *have < *need ? ToolState::old : ToolState::ok;
      break;
    }
    case VersionCheck::Kind::NotFound:
      out.state = ToolState::missing;
      out.reason = check.text;
      break;
    case VersionCheck::Kind::Failed:
      out.state = ToolState::unknown;
      out.reason = check.text;
      break;
  }
  return out;
}

Json ondrel_cli_version_state(const VersionCheck& check) {
  Json out = write_record(tool_status(check, std::nullopt));
  out.erase("path");
  return out;
}

std::string display_path(const std::string& path, const std::optional<std::string>& home) {
  if (!home || home->empty()) return path;
  // Without its trailing slashes; a home of "/" leaves the empty text.
  std::string h = *home;
  while (!h.empty() && h.back() == '/') h.pop_back();
  // The slash test keeps a neighbour out: with home "/home/a", "/home/ab/x" stays as it is, while
  // "/home/a/bin/x" becomes "~/bin/x". The home folder itself is also left unshortened.
  if (path.size() > h.size() + 1 && path.starts_with(h) && path[h.size()] == '/')
    return "~/" + path.substr(h.size() + 1);
  return path;
}

ToolStatus probe_tool_status() {
  auto program = locate_ondrel_program();
  auto home = text::env_text("HOME");
  process::Command cmd;
  std::optional<std::string> path;
  if (program) {
    // A located program is run directly, so the login shell's variables are added by hand; without
    // one, the login shell does the search and its 127 can mean not found.
    cmd = process::Command::argv(*program, {"--version"});
    if (auto env = login_shell_env())
      for (const auto& [k, v] : *env) cmd.env(k, v);
    path = display_path(*program, home);
  } else {
    cmd = login_shell_command("ondrel --version");
  }
  return tool_status(ondrel_cli_version_check(cmd), std::move(path));
}

Json ondrel_cli_version_probe() { return write_record(probe_tool_status()); }

std::expected<std::string, Failure> instance_version_line(const std::expected<TimedRun, Failure>& run) {
  if (!run) return std::unexpected(run.error());
  auto line = naming_line(run->out);
  // A run that could not be carried out keeps its own error above; one that ran but failed or
  // named nothing is reported as not installed.
  if (line && run->status.success()) return *line;
  return std::unexpected(Failure(ErrorCode::not_installed, "ondrel not found on the login PATH"));
}

}  // namespace ondrel

/*
 * Answers whether a host path is a usable folder and clones repositories there, by sending a
 * generated bash script and reading its marker sections. Paths are checked twice: by their text
 * here before a script is built, and by the script itself on the host once links are resolved. A
 * clone ends either in the absolute path printed under "done" or in a sentence made from git's or
 * ssh's output, with user info in URLs redacted.
 */
#include "features/remote/host_folders.hpp"

#include <chrono>

#include "base/process.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "features/git/runners.hpp"
#include "features/remote/host_script.hpp"
#include "features/remote/runner.hpp"

namespace ondrel {

namespace {

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (hay.find(n) != std::string_view::npos) return true;
  return false;
}

}  // namespace

bool is_valid_git_url(std::string_view url) {
  return !url.empty() && url.size() <= 512 && url.front() != '-' && !text::has_space_or_control(url);
}

std::string remote_is_dir_script(std::string_view path) {
  // The resolve line exits before the folder test when the path lies outside the allowed folders.
  // "yes" therefore appears only for an existing folder inside them, followed by its real path.
  return "d=" + shell_quote_remote_path(path) + "\n" + with_realpath_prelude("d") +
         "[ -d \"$d\" ] && echo @@yes && realpath -- \"$d\"\n";
}

std::string remote_clone_script(std::string_view url, std::string_view dest) {
  std::string s = "set -e\n";
  s += "d=" + shell_quote_remote_path(dest) + "\n";
  s += with_realpath_prelude("d");
  // A folder that is already a checkout is answered as it is, whatever its origin.
  s += "if [ -d \"$d/.git\" ]; then echo \"@@done\"; cd \"$d\"; pwd; exit 0; fi\n";
  s += "mkdir -p \"$(dirname \"$d\")\"\n";
  // Prompts are switched off because nobody can answer them there; git fails at once instead of
  // waiting for the timeout. Its error output is merged into standard output, where
  // remote_clone_repo looks for the reason. Under "set -e" a failed clone stops the script before
  // "@@done".
  s += "GIT_TERMINAL_PROMPT=0 GIT_SSH_COMMAND='ssh -o BatchMode=yes' git clone --quiet -- " +
       process::shell_quote(url) + " \"$d\" 2>&1\n";
  s += "echo \"@@done\"\n";
  s += "cd \"$d\"; pwd\n";
  return s;
}

std::optional<std::string> remote_is_dir_check(const std::string& alias, const std::string& path) {
  if (!is_valid_remote_path(path)) return std::nullopt;
  auto run = run_host_bash(alias, remote_is_dir_script(path), std::chrono::seconds(15));
  if (!run) return std::nullopt;
  auto yes = marker_value(parse_marker_lines(run->out), "yes");
  if (!yes || yes->front() != '/') return std::nullopt;
  return yes;
}

std::expected<std::string, std::string> remote_clone_repo(const std::string& alias, const std::string& url,
                                                          const std::string& dest) {
  if (!is_valid_git_url(url)) return std::unexpected(std::string("invalid repository URL"));
  if (!is_valid_remote_path(dest)) return std::unexpected(outside_allowed_sentence(dest, alias));
  auto run = run_host_bash(alias, remote_clone_script(url, dest), std::chrono::seconds(600));
  if (!run) return std::unexpected(git::redact_url_userinfo(run.error().sentence));
  auto sections = parse_marker_lines(run->out);
  // Tested before success, since the refusal ends the script with exit code 9 and would otherwise
  // be reported as a failed clone.
  if (sections.contains("jail")) return std::unexpected(outside_allowed_sentence(dest, alias));
  if (run->success) {
    if (auto done = marker_done(sections)) {
      std::string_view path = text::trim(*done);
      if (!path.empty() && path.front() == '/') return std::string(path);
    }
  }
  std::string output(text::trim(process::utf8_lossy(run->out)));
  std::string low = text::ascii_lower(output);
  if (contains_any(low,
                   {"permission denied", "authentication failed", "could not read username", "host key verification"}))
    return std::unexpected(
        git::redact_url_userinfo(alias + " has no access to " + url +
                                 ". Add a deploy key or a credential for the remote's own git (in a shell on " + alias +
                                 "), then clone again. This computer's keys are never copied. (" + output + ")"));
  // Empty output means git gave no message, so the reason has to come from the error stream.
  if (output.empty()) return std::unexpected(git::redact_url_userinfo(explain_ssh_error(alias, run->err)));
  return std::unexpected(git::redact_url_userinfo(output));
}

}  // namespace ondrel

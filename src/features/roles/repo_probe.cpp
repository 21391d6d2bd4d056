/*
 * Builds the shell line that asks whether a folder is a git repository and which remotes it has,
 * and reads the output back into flags. host_folder_word quotes the folder for
 * git_repo_probe_line; what that line prints goes to remote_forge_kinds, which splits it into
 * words with fields_of. No state is kept between calls.
 */
#include "features/roles/repo_probe.hpp"

#include <vector>

#include "base/process.hpp"
#include "base/text.hpp"
#include "features/git/repo_facts.hpp"

namespace ondrel::roles {

namespace {

// The line split at runs of Unicode white space.
std::vector<std::string> fields_of(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < line.size();) {
    size_t at = i;
    char32_t c = text::next_code_point(line, i);
    if (text::is_unicode_space(c)) {
      // A moved-from string has no specified value, so `cur` is cleared before it is used again.
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(line.substr(at, i - at));
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

std::string host_folder_word(std::string_view folder) {
  if (folder == "~") return "\"$HOME\"";
  // The shell does not expand a tilde inside quotes, hence $HOME in double quotes and only the
  // rest taken literally.
  if (folder.starts_with("~/")) return "\"$HOME\"/" + process::shell_quote(folder.substr(2));
  return process::shell_quote(folder);
}

std::string git_repo_probe_line(std::string_view folder) {
  // Each && stops the chain at the first step that fails, so the marker is printed only inside a
  // repository. The closing `true` makes the line succeed either way: the answer is in the output,
  // not in the exit status.
  return "cd " + host_folder_word(folder) + " 2>/dev/null && git rev-parse --git-dir >/dev/null 2>&1 && echo " +
         std::string(kGitRepoMarker) + " && git remote -v 2>/dev/null; true";
}

std::optional<ForgeFlags> remote_forge_kinds(std::string_view output) {
  if (output.empty()) return std::nullopt;
  ForgeFlags flags;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto fields = fields_of(line);
    // The marker is a single word and is passed over here, so a repository without remotes gives
    // `repository` true and `has_remote` false. A remote line has its name first and its address
    // in fields[1].
    if (fields.size() < 2) continue;
    flags.has_remote = true;
    const std::string kind = git::forge_kind_of_remote(fields[1]);
    if (kind == "gitlab") flags.gitlab = true;
    if (kind == "github") flags.github = true;
  }
  return flags;
}

}  // namespace ondrel::roles

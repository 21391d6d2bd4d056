/*
 * Builds a shell script as text and turns the text it prints back into a RightsProbe; neither
 * function runs a command itself. The two meet only in the "@@" marker lines, which the script
 * prints ahead of each answer and the reader sorts by, so a marker changed on one side must change
 * on the other. Both need the same folder and task.
 */
#include "features/rights/host_probe.hpp"

#include <map>

#include "base/process.hpp"
#include "base/text.hpp"
#include "features/git/repo_facts.hpp"
#include "features/remote/text_util.hpp"
#include "features/rights/checks.hpp"
#include "features/rights/hook_probe.hpp"
#include "features/rights/prepare.hpp"
#include "features/session_lifecycle/host_scripts.hpp"

namespace ondrel::rights {

namespace {

// A path of only slashes becomes empty, so "/" with "/specs" added gives "/specs", not "//specs".
std::string without_trailing_slash(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string rights_probe_script(std::string_view dir, std::string_view ondrel, std::optional<uint64_t> task) {
  const std::string d = process::shell_quote(dir);
  std::string s;
  s += "printf '@@probe\\n'; printf '%s' " + process::shell_quote(kProbeEvent) +
       " | ONDREL_RIGHTS_FILE=" + process::shell_quote(kProbeRightsFile) + " " + process::shell_quote(ondrel) +
       " hook rights 2>/dev/null\n";
  // The newline ahead of each later marker keeps it on a line of its own when the output before it
  // ends without one.
  s += "printf '\\n@@base\\n'; " + lifecycle::baseline_function();
  s += "__b=$(baseline " + d + "); case \"$__b\" in ''|origin/HEAD) __b=$(git -C " + d +
       " symbolic-ref -q --short refs/remotes/origin/HEAD 2>/dev/null) ;; esac; [ -n \"$__b\" ] && { echo \"$__b\"; "
       "git -C " +
       d + " rev-parse -q --verify \"$__b^{commit}\" 2>/dev/null; }\n";
  s += "\n";
  s += "printf '\\n@@uid\\n'; id -u\n";
  s += "printf '\\n@@tmp\\n'; printf '%s\\n' \"${TMPDIR:-/tmp}\"\n";
  // git may answer with a path relative to the folder, such as ".git", so the subshell enters the
  // folder first; pwd -P then prints it absolute and without links.
  s += "printf '\\n@@common\\n'; (cd " + d +
       " && cd \"$(git rev-parse --git-common-dir 2>/dev/null)\" && pwd -P) "
       "2>/dev/null\n";
  // At the top of a worktree the prefix is an empty line; "@@end", printed only when git
  // succeeded, tells that from a failure.
  s += "printf '\\n@@top\\n'; (cd " + d + " && git rev-parse --show-prefix && echo @@end) 2>/dev/null\n";
  // Last, and only when the file is there: everything after its marker is
  // the file's text, however it reads.
  if (task) {
    const std::string list = process::shell_quote(without_trailing_slash(dir) + "/specs/" + std::to_string(*task) +
                                                  "/features.json");
    // No file means no marker and so an absent list; a file that cannot be read still gives the
    // marker, with empty text.
    s += "if [ -f " + list + " ]; then printf '\\n@@features\\n'; cat " + list + " 2>/dev/null; fi\n";
  }
  return s;
}

RightsProbe parse_rights_probe(std::string_view output, std::string_view dir, std::optional<uint64_t> task,
                               std::string_view base_in, std::string_view session_id,
                               std::string_view agent_session_id) {
  static const std::vector<std::string_view> kSections{"probe", "base", "uid", "tmp", "common", "top"};
  std::map<std::string, std::string, std::less<>> sections;
  std::optional<std::string> features;
  std::string* current = nullptr;
  for (size_t start = 0; start < output.size();) {
    const size_t nl = output.find('\n', start);
    const size_t next = nl == std::string_view::npos ? output.size() : nl + 1;
    std::string_view line = output.substr(start, next - start);
    start = next;
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The feature list's bytes as the file holds them; a line in it that
    // looks like a marker starts no section.
    if (line == "@@features") {
      features = std::string(output.substr(next));
      break;
    }
    if (line.starts_with("@@")) {
      std::string_view name = line.substr(2);
      if (std::find(kSections.begin(), kSections.end(), name) != kSections.end()) {
        current = &sections[std::string(name)];
        continue;
      }
    }
    // Text ahead of the first marker is dropped. An unlisted name such as "@@end" lands here as an
    // ordinary line, which the reading of "top" relies on.
    if (current) *current += std::string(line) + "\n";
  }
  auto section = [&](std::string_view name) -> std::optional<std::string> {
    auto it = sections.find(name);
    if (it == sections.end()) return std::nullopt;
    return text::utf8_lossy(it->second);
  };

  RightsProbe p;
  p.inputs.task = task;
  p.inputs.root = session_root_text(dir);
  const std::string base = without_trailing_slash(base_in);
  p.inputs.sandbox = base + "/sandbox-" + std::string(session_id);
  p.inputs.review = base + "/review-" + std::string(session_id);
  if (auto probe = section("probe")) p.hook_denies = hook_answer_denies(*probe);
  p.inputs.features_text = std::move(features);
  if (auto b = section("base")) {
    auto lines = lines_of(text::trim(*b));
    if (!lines.empty())
      if ((p.inputs.base_branch = is_usable_base_branch(lines[0])) && lines.size() > 1)
        p.inputs.base_commit = trimmed_lowercase(lines[1]);
  }
  // Without a uid that parses there are no temporary folders. With TMPDIR unset both roots are
  // /tmp, and agent_temp_folders keeps one.
  if (auto uid = parse_unsigned<uint32_t>(text::trim(section("uid").value_or("")))) {
    std::string tmp(text::trim(section("tmp").value_or("")));
    p.inputs.agent_temp_folders = agent_temp_folders({"/tmp", tmp}, *uid, p.inputs.root, std::string(agent_session_id));
  }
  std::string top = p.inputs.root;
  if (auto t = section("top")) {
    auto lines = lines_of(*t);
    if (lines.size() > 1 && lines[1] == "@@end")
      if (auto stripped = git::strip_path_suffix(p.inputs.root, text::trim(lines[0]))) top = *stripped;
  }
  std::optional<std::string> common;
  const std::string common_text = section("common").value_or("");
  for (std::string_view line : lines_of(common_text))
    if (!text::trim(line).empty()) {
      common = std::string(text::trim(line));
      break;
    }
  // A folder of the session's own never lies in or around its worktree.
  const std::string under = p.inputs.root == "/" ? "/" : p.inputs.root + "/";
  // With root /w/repo, the folder /w/repo/x lies inside it and /w around it, so both are refused,
  // as is /w/repo itself; /w/repo2 passes, because the compared prefixes end in a slash.
  auto apart = [&](const std::string& f) { return !f.starts_with(under) && !under.starts_with(f + "/"); };
  if (common) {
    if (auto key = worktree_folder_key(*common, top); key && apart(base + "/build-" + *key))
      p.build_folder = base + "/build-" + *key;
    // The cache key comes from the common git folder alone, so worktrees of one repository share a
    // cache; the build key also takes the worktree's top.
    if (auto key = project_key(*common); key && apart(base + "/sccache-" + *key))
      p.cache_folder = base + "/sccache-" + *key;
  }
  return p;
}

}  // namespace ondrel::rights

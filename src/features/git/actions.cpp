/*
 * Runs staging, unstaging, discarding, committing, pushing, pulling and fetching as git commands
 * in a repository. Each action resolves the given folder to the repository's top directory and
 * runs its commands there, so paths are relative to that top. Actions on lists of paths split them
 * into shell lines of bounded size, which run one after another until one fails. Refusals and git
 * failures come back as the error side of ActionResult; the success side carries text, mostly
 * git's output.
 */
#include "features/git/actions.hpp"

#include <algorithm>
#include <filesystem>

#include "base/failure.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/git/overview.hpp"
#include "features/git/repo_facts.hpp"
#include "features/git/runners.hpp"

namespace ondrel::git {

namespace {

// A shell line is one argument of the shell it runs in, and the kernel
// takes at most 128 KiB for one argument.
constexpr size_t kLineLimit = 96 * 1024;

// Bytes s takes once it is itself put in single quotes: two for the outer quotes, and three more
// for each quote inside, since ' becomes '\''. So a'b, 3 bytes, counts as 8.
size_t quoted_size(std::string_view s) { return 2 + s.size() + 3 * static_cast<size_t>(std::ranges::count(s, '\'')); }

// The paths that still show worktree changes, asked in batches that keep
// git's argument list well under the system's limit. The batches' entries
// are put in the order one run would list them: changed tracked entries,
// then untracked ones, each by path, every entry once.
std::vector<std::string> paths_still_changed(const std::string& top, const std::vector<std::string>& paths) {
  std::vector<StatusEntry> entries;
  size_t i = 0, batches = 0;
  while (i < paths.size()) {
    std::vector<std::string> args = {"status", "--porcelain=v2", "-z", "--untracked-files=all", "--"};
    size_t bytes = 0;
    // The first path of a batch is taken without a size test, so a path longer than the limit
    // still gets a run of its own and the outer loop always advances.
    do {
      bytes += paths[i].size() + 1;
      args.push_back(paths[i++]);
    } while (i < paths.size() && bytes + paths[i].size() + 1 <= kLineLimit);
    auto out = run_git(top, args);
    for (auto& e : parse_porcelain_status(out ? *out : std::string()).second) entries.push_back(std::move(e));
    ++batches;
  }
  if (batches > 1) {
    auto key = [](const StatusEntry& e) { return std::pair<bool, std::string_view>(e.untracked, e.path); };
    std::ranges::stable_sort(entries, {}, key);
    // unique drops only neighbours, so it depends on the sort above using the same key. Repeats
    // arise when paths in different batches match the same file.
    auto dup = std::ranges::unique(entries, {}, key);
    entries.erase(dup.begin(), dup.end());
  }
  std::vector<std::string> changed;
  // Changes that are only staged do not count: git restore --worktree copies from the index, so
  // they rightly outlast a discard.
  for (const auto& e : entries)
    if (e.unstaged) changed.push_back(e.path);
  return changed;
}

}  // namespace

ActionResult repository_top_check(const std::string& cwd) {
  const std::string not_repo = "This folder is not a git repository.";
  std::error_code ec;
  // The error_code overload makes a failed lookup read as "not a directory" instead of throwing.
  if (cwd.empty() || !std::filesystem::is_directory(cwd, ec))
    return std::unexpected(Failure(ErrorCode::no_folder, not_repo));
  auto top = git_output(cwd, {"rev-parse", "--show-toplevel"});
  // git's own refusal has no code: the folder is there but holds no repository.
  if (!top) return std::unexpected(Failure(top.error().code, not_repo));
  if (top->empty()) return std::unexpected(not_repo);
  return *top;
}

// Packs the quoted paths into as few lines as their order allows, each starting with prefix, which
// must end in a space. The limit applies to the line as it will be when quoted again as one shell
// argument. A path too long for the limit still gets its own line, and no paths give no lines.
std::vector<std::string> batched_lines(std::string_view prefix, const std::vector<std::string>& paths, size_t limit) {
  std::vector<std::string> lines;
  std::string line;
  size_t size = 0;
  for (const auto& p : paths) {
    const std::string quoted = process::shell_quote(p);
    // The outer quotes are already counted with the prefix, so 2 comes off, and 1 is added for the
    // separating space. A path quoted as 'a b' is 5 bytes with two quotes: 13 - 2 + 1 = 12.
    const size_t grows = quoted_size(quoted) - 2 + 1;
    if (!line.empty() && size + grows > limit) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (line.empty()) {
      line = std::string(prefix);
      size = quoted_size(line);
      line += quoted;
      // The prefix already ends in a space, so the first path needs no separator.
      size += grows - 1;
    } else {
      line += ' ';
      line += quoted;
      size += grows;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// Stops at the first failing line and returns its error; lines run before it keep their effect.
// Non-empty outputs are joined by newlines, and an empty list succeeds with empty text.
ActionResult run_lines(const std::string& top, const std::vector<std::string>& lines) {
  std::string output;
  for (const auto& line : lines) {
    auto out = run_git_shell_checked(top, line);
    if (!out) return out;
    if (!out->empty()) output += (output.empty() ? "" : "\n") + *out;
  }
  return output;
}

ActionResult stage_paths(const std::string& cwd, const std::vector<std::string>& paths) {
  auto top = repository_top_check(cwd);
  if (!top) return top;
  if (auto bad = check_repo_paths(paths)) return std::unexpected(*bad);
  // With -A a path deleted on disk is staged as a deletion, and -- keeps a path that starts with a
  // dash from being read as an option.
  return run_lines(*top, batched_lines("git add -A -- ", paths, kLineLimit));
}

ActionResult unstage_paths(const std::string& cwd, const std::vector<std::string>& paths) {
  auto top = repository_top_check(cwd);
  if (!top) return top;
  if (auto bad = check_repo_paths(paths)) return std::unexpected(*bad);
  // This fails while HEAD names a branch without commits, which is how a new repository is told
  // apart.
  const bool has_head = git_output(*top, {"rev-parse", "-q", "--verify", "HEAD"}).has_value();
  // Before the first commit there is nothing to restore from: the paths
  // leave the index and stay on disk as untracked files.
  return run_lines(*top, batched_lines(has_head ? "git restore --staged -- " : "git rm -r -q --cached -- ", paths,
                                       kLineLimit));
}

ActionResult discard_paths(const std::string& cwd, const std::vector<std::string>& paths,
                           const std::vector<std::string>& untracked, const std::string& confirm) {
  if (confirm != "discard") return std::unexpected(std::string("Discarding changes needs your confirmation."));
  auto top = repository_top_check(cwd);
  if (!top) return top;
  if (paths.empty() && untracked.empty()) return std::unexpected(std::string("No files given."));
  // Checked before the first command runs, so this refusal leaves the tracked files untouched too.
  // Git status lists a nested repository with a trailing slash.
  for (const auto& u : untracked)
    if (u.ends_with('/'))
      return std::unexpected(one_line(u, 120) + " is a folder or repository of its own; it is not deleted from here.");
  if (!paths.empty()) {
    if (auto bad = check_repo_paths(paths)) return std::unexpected(*bad);
    if (auto r = run_lines(*top, batched_lines("git restore --worktree -- ", paths, kLineLimit)); !r) return r;
  }
  if (!untracked.empty()) {
    if (auto bad = check_repo_paths(untracked)) return std::unexpected(*bad);
    if (auto r = run_lines(*top, batched_lines("git clean -f -q -- ", untracked, kLineLimit)); !r) return r;
  }
  std::vector<std::string> all = paths;
  all.insert(all.end(), untracked.begin(), untracked.end());
  // Success is judged by asking git for the state afterwards, not by the exit codes alone. The
  // error names at most five of the remaining paths.
  auto left = paths_still_changed(*top, all);
  if (!left.empty()) {
    std::string names;
    for (size_t i = 0; i < left.size() && i < 5; ++i) names += (i ? ", " : "") + left[i];
    return std::unexpected("Not discarded: " + names);
  }
  return std::to_string(all.size()) + " discarded";
}

// Drops control characters except tab and newline, then trims, so "a\r\nb" becomes "a\nb". Kept
// characters are copied as their original bytes.
std::string clean_commit_message(std::string_view message) {
  std::string kept;
  for (size_t i = 0; i < message.size();) {
    size_t at = i;
    char32_t c = text::next_code_point(message, i);
    if (text::is_control(c) && c != U'\t' && c != U'\n') continue;
    kept.append(message.substr(at, i - at));
  }
  return std::string(text::trim(kept));
}

ActionResult commit_staged(const std::string& cwd, const std::string& message, bool amend) {
  auto top = repository_top_check(cwd);
  if (!top) return top;
  const std::string clean = clean_commit_message(message);
  if (clean.empty()) return std::unexpected(Failure(ErrorCode::invalid_argument, "Write a commit message."));
  // The limit is in bytes, not characters, and is measured after cleaning but before quoting.
  if (clean.size() > 20000) return std::unexpected(std::string("The commit message is too long."));
  std::string line = "git commit";
  if (amend) line += " --amend";
  line += " -m " + process::shell_quote(clean);
  return run_git_shell_checked(*top, line);
}

ActionResult push_branch(const std::string& cwd, bool set_upstream, const std::optional<std::string>& remote) {
  auto top = repository_top_check(cwd);
  if (!top) return top;
  // symbolic-ref fails on a detached HEAD, where there is no branch name to push to.
  auto branch = git_output(*top, {"symbolic-ref", "--short", "HEAD"});
  if (!branch) return std::unexpected(std::string("Check out a branch to push it."));
  std::string to_remote, upstream;
  if (set_upstream) {
    to_remote = remote.value_or("origin");
    upstream = *branch;
  } else {
    auto r = git_output(*top, {"config", "--get", "branch." + *branch + ".remote"});
    auto m = git_output(*top, {"config", "--get", "branch." + *branch + ".merge"});
    if (!r || !m) return std::unexpected(std::string("This branch is not published yet."));
    to_remote = *r;
    // 11 is the length of "refs/heads/", so refs/heads/main becomes main. If the current branch is
    // dev and the remote origin, the push is refused with UPSTREAM_DIFFERS:origin/main.
    upstream = m->starts_with("refs/heads/") ? m->substr(11) : *m;
    if (upstream != *branch)
      return std::unexpected(Failure(ErrorCode::upstream_differs, "UPSTREAM_DIFFERS:" + to_remote + "/" + upstream));
  }
  // These names go into the shell line unquoted, so this check must stay ahead of building it. Git
  // uses "." as the remote when a branch tracks another one in the same repository.
  if (!is_valid_branch_name(*branch) || !is_valid_branch_name(to_remote) || !is_valid_branch_name(upstream) ||
      to_remote == ".")
    return std::unexpected(std::string("This branch cannot be pushed from here."));
  std::string line = "git push";
  if (set_upstream) line += " -u";
  // The full refspec fixes the target branch, whatever push.default is configured.
  line += " " + to_remote + " HEAD:refs/heads/" + upstream;
  return run_git_shell_checked(*top, line);
}

ActionResult pull_fast_forward(const std::string& cwd) {
  auto top = repository_top_check(cwd);
  if (!top) return top;
  // When the two sides have diverged this fails instead of creating a merge commit.
  return run_git_shell_checked(*top, "git pull --ff-only");
}

ActionResult fetch_prune(const std::string& cwd) {
  auto top = repository_top_check(cwd);
  if (!top) return top;
  // Pruning removes remote-tracking refs whose branch is gone from the remote; local branches
  // stay.
  return run_git_shell_checked(*top, "git fetch --prune");
}

}  // namespace ondrel::git

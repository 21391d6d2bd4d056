// The git panel's actions on a repository: stage, unstage and discard
// chosen paths, commit, push, pull and fetch. Each runs its git command
// line in the repository's top through the shell runner and answers git's
// output, or one sentence saying why nothing (or not all) was done.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"

namespace ondrel::git {

// git's output, or why nothing (or not all) was done; a failure keeps the
// code of the step that failed (a git or shell that could not start, a
// folder that is gone, a time-out).
using ActionResult = std::expected<std::string, Failure>;

// The repository top of `cwd`, or "This folder is not a git repository."
// (code no_folder when `cwd` is not a folder, the start failure's code when
// git could not run).
ActionResult repository_top_check(const std::string& cwd);

// `prefix` followed by quoted paths, split so that each line (also once it
// is quoted again for the companion tool) stays under `limit` bytes.
std::vector<std::string> batched_lines(std::string_view prefix, const std::vector<std::string>& paths, size_t limit);
// Runs the lines in order, stopping at the first failure; the outputs of
// the runs, joined by line feeds.
ActionResult run_lines(const std::string& top, const std::vector<std::string>& lines);

ActionResult stage_paths(const std::string& cwd, const std::vector<std::string>& paths);
ActionResult unstage_paths(const std::string& cwd, const std::vector<std::string>& paths);
ActionResult discard_paths(const std::string& cwd, const std::vector<std::string>& paths,
                           const std::vector<std::string>& untracked, const std::string& confirm);

// Control characters other than tab and line feed removed, then trimmed.
std::string clean_commit_message(std::string_view message);
ActionResult commit_staged(const std::string& cwd, const std::string& message, bool amend);
ActionResult push_branch(const std::string& cwd, bool set_upstream, const std::optional<std::string>& remote);
ActionResult pull_fast_forward(const std::string& cwd);
ActionResult fetch_prune(const std::string& cwd);

}  // namespace ondrel::git

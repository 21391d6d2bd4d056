// The git facts of a project folder that agents are told: a repository or
// not, its remotes' forges, and whether the preferred remote answers (asked
// for at most about 4 seconds, the answer kept for 5 minutes per repository).
#pragma once

#include <string>

namespace ondrel::git {

struct ProjectGitFacts {
  bool is_repo = false;
  bool has_remote = false;
  bool has_gitlab = false;
  bool has_github = false;
  bool reachable = false;
};

// Never fails: what cannot be learnt reads false. Blocks on git.
ProjectGitFacts project_git_facts(const std::string& folder);

// For tests: forgets every kept reachability answer.
void clear_reachability_cache();

}  // namespace ondrel::git

// Forge answers scripted per argument list, for the code that takes its
// forge calls as a BoundForgeCall. Unknown lists fail as a 404 would.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "features/forges/cli.hpp"

namespace ondrel::forges {

using Argv = std::vector<std::string>;

struct ScriptedForge {
  std::map<Argv, Json> answers;
  std::map<Argv, std::string> raw;        // answered as they are (diffs)
  std::map<Argv, ForgeOutcome> outcomes;  // whole outcomes (cut runs)
  std::vector<Argv> calls;
  BoundForgeCall call() {
    return [this](const Argv& args) -> ForgeRun {
      calls.push_back(args);
      if (auto o = outcomes.find(args); o != outcomes.end()) return o->second;
      if (auto r = raw.find(args); r != raw.end()) return ForgeOutcome{r->second, "", 0};
      auto it = answers.find(args);
      if (it == answers.end()) return ForgeOutcome{"", "HTTP 404 Not Found", 1};
      return ForgeOutcome{json::dump(it->second), "", 0};
    };
  }
  void default_branch(const std::string& name) { answers[github_repo_args("o/r")] = {{"default_branch", name}}; }
  void heads(const std::string& branch, Json list) { answers[gh_pr_list_head_args("o/r", branch)] = std::move(list); }
  size_t listings() const {
    return std::count_if(calls.begin(), calls.end(), [](const Argv& a) { return a[1] == "pr"; });
  }
};

}  // namespace ondrel::forges

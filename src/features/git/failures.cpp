#include "features/git/failures.hpp"

#include <regex>
#include <string>
#include <vector>

namespace ondrel::git {

namespace {

struct Rule {
  std::regex pattern;
  ErrorCode code;
};

std::regex words(const char* pattern) { return std::regex(pattern, std::regex::ECMAScript | std::regex::icase); }

// In order: the first rule that matches gives the code.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> kRules = [] {
    std::vector<Rule> r;
    r.push_back(
        {words("identity unknown|please tell me who you are|unable to auto-detect email address|empty ident name"),
         ErrorCode::identity_unknown});
    r.push_back(
        {words(R"(\b(gh|glab)\b[^\n]*not installed|command not found: (gh|glab)|(gh|glab): (command )?not found)"),
         ErrorCode::not_installed});
    r.push_back({words("curl was not found"), ErrorCode::not_installed});
    r.push_back({words(R"(need a GitHub\b|No Bitbucket(,| or) Azure DevOps\b|No configured push destination|)"
                       R"(does not appear to be a git repository|No such remote|none of the git remotes)"),
                 ErrorCode::no_remote});
    r.push_back({words("sign-in helper did not answer"), ErrorCode::helper_silent});
    r.push_back({words("sign-in helper is still answering"), ErrorCode::helper_busy});
    r.push_back({words("over plain http"), ErrorCode::insecure_remote});
    r.push_back({words(R"(\b(401|403)\b|auth(entication)? (failed|required)|not logged (in)?to|gh auth login|)"
                       R"(glab auth login|could not read Username|Permission denied \(publickey\)|bad credentials|)"
                       R"(HTTP Basic: Access denied|invalid (token|credentials))"),
                 ErrorCode::needs_login});
    r.push_back({words(R"(\[rejected\]|\[remote rejected\]|non-fast-forward|fetch first|failed to push|)"
                       R"(protected branch|pre-receive hook declined|Updates were rejected)"),
                 ErrorCode::rejected});
    r.push_back({words("already exists|Only one pull request may be open"), ErrorCode::already_exists});
    r.push_back({words("No commits between|no commits|no changes to be pulled|is already up-to-date with branch|"
                       "no changes between"),
                 ErrorCode::nothing_to_do});
    return r;
  }();
  return kRules;
}

}  // namespace

ErrorCode git_failure_code(std::string_view text) {
  // This feature's own sentences and marker, word for word.
  if (text.starts_with("UPSTREAM_DIFFERS:")) return ErrorCode::upstream_differs;
  const std::string t(text);
  for (const auto& rule : rules())
    if (std::regex_search(t, rule.pattern)) return rule.code;
  if (text.starts_with("Name the base branch")) return ErrorCode::no_base;
  if (text.find("base branch name cannot be used") != std::string_view::npos) return ErrorCode::bad_base;
  if (text.find("Give the request a title") != std::string_view::npos ||
      text.find("Write a commit message") != std::string_view::npos || text.starts_with("Write the name") ||
      text.starts_with("Write an e-mail"))
    return ErrorCode::invalid_argument;
  return ErrorCode::none;
}

Failure git_failure(Failure f) {
  if (f.code == ErrorCode::none) f.code = git_failure_code(f.sentence);
  return f;
}

}  // namespace ondrel::git

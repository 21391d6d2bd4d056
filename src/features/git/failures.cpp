/*
 * Gives a failed step an error code by searching its text against an ordered table of
 * case-insensitive patterns. git_failure is the entry for a whole failure and asks
 * git_failure_code only when no code is set yet. The table is built on the first lookup and only
 * read afterwards.
 */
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
  // Compiling the patterns happens once; a function-local static is initialised under the
  // language's own guard, so simultaneous first calls still share one table.
  static const std::vector<Rule> kRules = [] {
    std::vector<Rule> r;
    r.push_back(
        {words("identity unknown|please tell me who you are|unable to auto-detect email address|empty ident name"),
         ErrorCode::identity_unknown});
    r.push_back({words(R"(command not found: (gh|glab)|(gh|glab): (command )?not found)"), ErrorCode::not_installed});
    r.push_back({words(R"(No configured push destination|does not appear to be a git repository|No such remote|)"
                       R"(none of the git remotes)"),
                 ErrorCode::no_remote});
    // The word boundaries let "error: 403" match but not a longer number such as 14032.
    r.push_back({words(R"(\b(401|403)\b|auth(entication)? (failed|required)|not logged (in)?to|gh auth login|)"
                       R"(glab auth login|could not read Username|Permission denied \(publickey\)|bad credentials|)"
                       R"(HTTP Basic: Access denied|invalid (token|credentials))"),
                 ErrorCode::needs_login});
    // Must stay below the login rule: a text with both "Permission denied (publickey)" and "failed
    // to push" is then needs_login, not rejected.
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
  // std::regex_search has no string_view overload, hence the copy.
  const std::string t(text);
  for (const auto& rule : rules())
    if (std::regex_search(t, rule.pattern)) return rule.code;
  return ErrorCode::none;
}

Failure git_failure(Failure f) {
  if (f.code == ErrorCode::none) f.code = git_failure_code(f.sentence);
  return f;
}

}  // namespace ondrel::git

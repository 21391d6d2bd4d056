/*
 * Checks the form of a new CI runner by length and character rules alone, without looking up
 * whether the target exists. The public check runs the small predicates in turn and returns at the
 * first failure, with a sentence as the error. Targets, labels and ids share one word test and
 * differ in the limits and extra characters they pass to it.
 */
#include "records/forge_work_records.hpp"

#include "records/text_checks.hpp"

namespace ondrel {

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Length in [min, max], first byte an ASCII letter or digit or one of
// `first_extra`, every byte a letter, digit or one of `extra`.
bool word(std::string_view s, std::size_t min, std::size_t max, std::string_view first_extra, std::string_view extra) {
  // Callers pass a min of at least 1, so an empty string returns here and front() below has a
  // character to read.
  if (s.size() < min || s.size() > max) return false;
  if (!is_alnum(s.front()) && first_extra.find(s.front()) == std::string_view::npos) return false;
  return text::ascii_word(s, extra);
}

bool is_github_target(std::string_view target) {
  auto slash = target.find('/');
  if (slash == std::string_view::npos) return false;
  auto owner = target.substr(0, slash);
  auto repo = target.substr(slash + 1);
  // Only the first slash splits, so "a/b/c" leaves the repo "b/c", which fails on its slash. "."
  // and ".." meet the character rules and need their own refusal.
  return word(owner, 1, 39, "", "-") && word(repo, 1, 100, "._", "._-") && repo != "." && repo != "..";
}

bool is_gitlab_target(std::string_view target) {
  if (target.size() < 8 || !target.starts_with("https://")) return false;
  auto rest = target.substr(8);
  // One trailing slash is tolerated: "host:8443/" becomes host "host" and port "8443", while
  // "host/path" fails the host test on its slash.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  auto host = rest;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    auto port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !text::ascii_word(port, "") ||
        port.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
  }
  return word(host, 1, 253, "", ".-");
}

bool is_runner_name(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return s.front() != '-';
}

bool is_cloud_id(std::string_view s) { return word(s, 1, 64, "_", "_-"); }
bool is_request_id(std::string_view s) { return word(s, 8, 64, "_", "_-"); }

std::unexpected<std::string> refuse(const char* sentence) { return std::unexpected(std::string(sentence)); }

}  // namespace

std::expected<void, std::string> check_add_form(const AddForm& form) {
  if (form.forge == "github") {
    if (!is_github_target(form.target)) return refuse("Enter the GitHub repository as owner/repo.");
  } else if (form.forge == "gitlab") {
    if (!is_gitlab_target(form.target)) return refuse("Enter the GitLab address as https://host, without a path.");
  } else {
    return refuse("Choose GitHub or GitLab.");
  }
  // An empty name counts as not given and passes.
  if (form.name && !form.name->empty() && !is_runner_name(*form.name))
    return refuse("A name is up to 32 lowercase letters, digits and dashes.");
  if (form.labels.size() > 16) return refuse("A runner takes at most 16 labels.");
  for (const auto& label : form.labels)
    if (!word(label, 1, 64, "_", "_.-"))
      return refuse("A label is up to 64 letters, digits, dots, dashes or underscores.");
  const bool has_team = form.team && !form.team->empty();
  if (form.personal && has_team) return refuse("Choose a team computer or a personal one.");
  // Past these two tests exactly one of personal and team holds. An empty team counts as none, so
  // it passes with personal and is refused without it.
  if (!form.personal && !has_team) return refuse("Choose the computer the runner runs on.");
  if (has_team && !is_cloud_id(*form.team)) return refuse("That is not a team's id.");
  // Unlike name and team, a request id that is present but empty is refused, since its minimum is
  // 8 characters.
  if (form.request_id && !is_request_id(*form.request_id)) return refuse("The request id is not valid.");
  return {};
}

}  // namespace ondrel

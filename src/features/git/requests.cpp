#include "features/git/requests.hpp"

#include <mutex>

#include "base/failure.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/git/actions.hpp"
#include "features/git/pr_forges/pull_requests.hpp"
#include "features/git/repo_facts.hpp"
#include "features/git/runners.hpp"

namespace ondrel::git {

namespace {

constexpr std::string_view kRequestsNeedForge =
    "Pull requests need a GitHub, GitLab, Bitbucket, Azure DevOps, Gitea or Forgejo remote.";

std::mutex g_web_mu;
std::shared_ptr<WebForgeRequests> g_web;

bool is_web_forge(std::string_view kind) { return kind == "bitbucket" || kind == "azure" || kind == "gitea"; }

std::optional<std::string> current_branch(const std::string& top) {
  auto b = git_output(top, {"symbolic-ref", "--short", "HEAD"});
  if (!b || b->empty()) return std::nullopt;
  return *b;
}

}  // namespace

void set_web_forge_requests(std::shared_ptr<WebForgeRequests> impl) {
  std::lock_guard lk(g_web_mu);
  g_web = std::move(impl);
}

std::shared_ptr<WebForgeRequests> web_forge_requests() {
  std::lock_guard lk(g_web_mu);
  if (!g_web) g_web = web_api_forge_requests();
  return g_web;
}

std::optional<std::string> first_web_address(std::string_view text) {
  for (auto word : split_words(text)) {
    if (!word.starts_with("https://") && !word.starts_with("http://")) continue;
    while (!word.empty() && (word.back() == ')' || word.back() == ',' || word.back() == '.')) word.remove_suffix(1);
    return std::string(word);
  }
  return std::nullopt;
}

std::string clip_text_lines(std::string_view s, size_t limit) {
  std::string kept;
  size_t count = 0;
  for (size_t i = 0; i < s.size() && count < limit;) {
    size_t at = i;
    char32_t c = text::next_code_point(s, i);
    if (text::is_control(c) && c != U'\t' && c != U'\n') continue;
    kept.append(s.substr(at, i - at));
    ++count;
  }
  return kept;
}

PullRequestInfo pull_request_info(const Json& o, bool gitlab) {
  auto take = [&](const char* key) { return o.contains(key) ? o[key] : Json(nullptr); };
  return PullRequestInfo{take(gitlab ? "web_url" : "url"), take(gitlab ? "iid" : "number"), take("state"),
                         take("title"), take(gitlab ? "draft" : "isDraft")};
}

std::expected<PullRequestOpened, Failure> open_branch_pull_request(const std::string& cwd, const std::string& kind,
                                                                   const std::string& title_in,
                                                                   const std::string& body_in,
                                                                   const std::optional<std::string>& base_in,
                                                                   bool draft) {
  auto top = TRY(repository_top_check(cwd));
  PullRequestDraft d;
  d.title = one_line(title_in, 250);
  if (d.title.empty()) return std::unexpected(Failure(ErrorCode::invalid_argument, "Give the request a title."));
  d.body = clip_text_lines(body_in, 60000);
  if (base_in) {
    std::string base(text::trim(*base_in));
    if (!base.empty()) {
      if (!is_valid_branch_name(base))
        return std::unexpected(Failure(ErrorCode::bad_base, "That base branch name cannot be used."));
      d.base = base;
    }
  }
  d.draft = draft;

  if (kind == "github" || kind == "gitlab") {
    const bool gitlab = kind == "gitlab";
    if (!program_on_path(gitlab ? "glab" : "gh"))
      return std::unexpected(Failure(ErrorCode::not_installed, gitlab ? "GitLab CLI (glab) is not installed."
                                                                      : "GitHub CLI (gh) is not installed."));
    std::string line;
    if (gitlab) {
      line = "glab mr create" + glab_repo_arg(top) + " --yes --title " + process::shell_quote(d.title) +
             " --description " + process::shell_quote(d.body);
      if (d.base) line += " --target-branch " + *d.base;
    } else {
      line = "gh pr create --title " + process::shell_quote(d.title) + " --body " + process::shell_quote(d.body);
      if (d.base) line += " --base " + *d.base;
    }
    if (d.draft) line += " --draft";
    auto out = TRY(run_git_shell_checked(top, line));
    return PullRequestOpened{first_web_address(out), last_lines(out, 6)};
  }
  if (!is_web_forge(kind)) return std::unexpected(Failure(ErrorCode::no_remote, std::string(kRequestsNeedForge)));

  auto remote = forge_remote_url(top, kind);
  if (!remote)
    return std::unexpected(
        Failure(ErrorCode::no_remote, "No Bitbucket, Azure DevOps, Gitea or Forgejo remote was found."));
  auto branch = current_branch(top);
  if (!branch) return std::unexpected(std::string("Check out a branch to open a pull request."));
  if (!is_valid_branch_name(*branch))
    return std::unexpected(std::string("This branch name cannot be used for a pull request."));
  if (!d.base) d.base = default_branch(top, list_remotes(top));
  return web_forge_requests()->open(top, *remote, *branch, d);
}

std::optional<PullRequestInfo> pull_request_status(const std::string& cwd, const std::string& kind) {
  auto top = repository_top_check(cwd);
  if (!top) return std::nullopt;
  if (kind == "github" || kind == "gitlab") {
    const bool gitlab = kind == "gitlab";
    if (!program_on_path(gitlab ? "glab" : "gh")) return std::nullopt;
    std::string line = gitlab ? "glab mr view" + glab_repo_arg(*top) + " --output json"
                              : std::string("gh pr view --json url,number,state,title,isDraft");
    auto run = run_git_shell(*top, line);
    if (!run || !run->ok) return std::nullopt;
    auto object = json_object_in_output(run->output);
    if (!object || !object->is_object()) return std::nullopt;
    return pull_request_info(*object, gitlab);
  }
  if (!is_web_forge(kind)) return std::nullopt;
  auto remote = forge_remote_url(*top, kind);
  if (!remote) return std::nullopt;
  auto branch = current_branch(*top);
  if (!branch || !is_valid_branch_name(*branch)) return std::nullopt;
  return web_forge_requests()->find(*top, *remote, *branch);
}

}  // namespace ondrel::git

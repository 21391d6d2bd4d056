// The pull or merge request of a repository's checked-out branch: which one
// is open, and opening one. GitHub goes through `gh` and GitLab through
// `glab`, each as one shell line in the repository's top; Bitbucket, Azure
// DevOps, Gitea and Forgejo go through their web APIs behind
// `WebForgeRequests`.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "base/json_read.hpp"

namespace ondrel::git {

struct PullRequestDraft {
  std::string title;                // cleaned
  std::string body;                 // cleaned
  std::optional<std::string> base;  // checked, trimmed
  bool draft = false;
};

// The web-API forges' requests. `open` answers {"url", "output"} or one
// error sentence; `find` answers JSON null or the open request of the
// branch ({"url", "number", "state", "title", "draft"}).
class WebForgeRequests {
 public:
  virtual ~WebForgeRequests() = default;
  virtual std::expected<Json, std::string> open(const std::string& top, const std::string& remote_url,
                                                const std::string& branch, const PullRequestDraft& draft) = 0;
  virtual Json find(const std::string& top, const std::string& remote_url, const std::string& branch) = 0;
};

// The web APIs through curl (pr_forges/) unless another is installed.
void set_web_forge_requests(std::shared_ptr<WebForgeRequests> impl);
std::shared_ptr<WebForgeRequests> web_forge_requests();

// {"url", "output"} of the new request, or why not (with the code of the
// step that failed where it has one).
std::expected<Json, Failure> open_branch_pull_request(const std::string& cwd, const std::string& kind,
                                                      const std::string& title, const std::string& body,
                                                      const std::optional<std::string>& base, bool draft);
// The open request of the branch, or JSON null on any failure.
Json pull_request_status(const std::string& cwd, const std::string& kind);

// The first word that begins with "https://" or "http://", without the
// ")", "," and "." at its end.
std::optional<std::string> first_web_address(std::string_view text);
// Control characters other than tab and line feed removed, at most `limit`
// characters.
std::string clip_text_lines(std::string_view text, size_t limit);
// {"url", "number", "state", "title", "draft"} from gh's or glab's object.
Json pull_request_info(const Json& object, bool gitlab);

}  // namespace ondrel::git

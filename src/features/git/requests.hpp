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
#include "records/record.hpp"

namespace ondrel::git {

// A new request's address (none when the tool printed none) and the last
// lines the tool printed.
struct PullRequestOpened {
  std::optional<std::string> url;
  std::string output;
  static constexpr std::string_view record_name = "PullRequestOpened";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("url", &PullRequestOpened::url), field("output", &PullRequestOpened::output)};
  }
};

// The open request of a branch. From `gh` and `glab` the values are theirs
// as they printed them (null where absent); a web forge's are a text, a
// number, a text, a text and a boolean.
struct PullRequestInfo {
  Json url, number, state, title, draft;
  static constexpr std::string_view record_name = "PullRequestInfo";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using P = PullRequestInfo;
    return std::tuple{field("url", &P::url), field("number", &P::number), field("state", &P::state),
                      field("title", &P::title), field("draft", &P::draft)};
  }
};

struct PullRequestDraft {
  std::string title;                // cleaned
  std::string body;                 // cleaned
  std::optional<std::string> base;  // checked, trimmed
  bool draft = false;
};

// The web-API forges' requests. `open` answers the new request or the
// failure; `find` answers the open request of the branch, if any.
class WebForgeRequests {
 public:
  virtual ~WebForgeRequests() = default;
  virtual std::expected<PullRequestOpened, Failure> open(const std::string& top, const std::string& remote_url,
                                                         const std::string& branch, const PullRequestDraft& draft) = 0;
  virtual std::optional<PullRequestInfo> find(const std::string& top, const std::string& remote_url,
                                              const std::string& branch) = 0;
};

// The web APIs through curl (pr_forges/) unless another is installed.
void set_web_forge_requests(std::shared_ptr<WebForgeRequests> impl);
std::shared_ptr<WebForgeRequests> web_forge_requests();

// The new request, or why not (with the code of the step that failed where
// it has one).
std::expected<PullRequestOpened, Failure> open_branch_pull_request(const std::string& cwd, const std::string& kind,
                                                                   const std::string& title, const std::string& body,
                                                                   const std::optional<std::string>& base, bool draft);
// The open request of the branch; none on any failure.
std::optional<PullRequestInfo> pull_request_status(const std::string& cwd, const std::string& kind);

// The first word that begins with "https://" or "http://", without the
// ")", "," and "." at its end.
std::optional<std::string> first_web_address(std::string_view text);
// Control characters other than tab and line feed removed, at most `limit`
// characters.
std::string clip_text_lines(std::string_view text, size_t limit);
// The request as gh's or glab's object gives it.
PullRequestInfo pull_request_info(const Json& object, bool gitlab);

}  // namespace ondrel::git

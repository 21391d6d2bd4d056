// Opening a pull request and finding a branch's open one on Bitbucket
// (cloud and self-hosted), Azure DevOps, Gitea and Forgejo through their web
// APIs: the remote names the forge, git's credential helper signs in, curl
// sends the request.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "features/git/forge_remote.hpp"
#include "features/git/requests.hpp"

namespace ondrel::git {

// Where the forge keeps the repository's pull requests.
std::string pull_requests_api_url(const ForgeRemote& remote);
// The web page of pull request `number`.
std::string pull_request_web_url(const ForgeRemote& remote, uint64_t number);

// The address and body that open a pull request, or the sentence that
// refuses it (a base branch is needed everywhere but on Bitbucket Cloud:
// code no_base).
struct NewPullRequest {
  std::string address;
  Json body;
};
std::expected<NewPullRequest, Failure> new_pull_request(const ForgeRemote& remote, std::string_view branch,
                                                        const std::optional<std::string>& base, std::string_view title,
                                                        std::string_view description, bool draft);

// The address that lists the branch's open pull request.
std::string find_pull_request_url(const ForgeRemote& remote, std::string_view branch);
// The branch's pull request in a listing the forge answered, forks passed
// over; none when there is none.
std::optional<Json> pick_open_pull_request(const ForgeRemote& remote, const Json& listing, std::string_view branch);

// The request as the forge describes it; none without a number.
std::optional<PullRequestInfo> describe_pull_request(const ForgeRemote& remote, const Json& pull_request);

// "WIP:" or "[WIP]" at the start, after leading white space, any case.
bool title_marks_draft(std::string_view title);

// The sentence for a refused request: the forge's own message where it gave
// one, and the sign-in failure named for 401 and 403.
std::string http_failure_sentence(const ForgeRemote& remote, uint16_t status, const Json& body);

// The new pull request, or one sentence (with a code where this feature
// knows what went wrong: no_remote, needs_login for 401 and 403, and the
// sign-in's codes).
std::expected<PullRequestOpened, Failure> open_pull_request(const std::string& folder, std::string_view remote_url,
                                                            std::string_view branch,
                                                            const std::optional<std::string>& base,
                                                            std::string_view title, std::string_view description,
                                                            bool draft);
// The branch's open pull request; none on any failure.
std::optional<PullRequestInfo> find_open_pull_request(const std::string& folder, std::string_view remote_url,
                                                      std::string_view branch);

// The Git tab's requests for web-API forges, running on the above.
std::shared_ptr<WebForgeRequests> web_api_forge_requests();

}  // namespace ondrel::git

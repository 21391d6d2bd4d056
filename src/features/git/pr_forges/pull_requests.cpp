/*
 * Opens pull requests, and looks up open ones, through the web APIs of several kinds of forge.
 * Both paths parse the remote address into a ForgeRemote, build the request for that kind, obtain
 * an authorization, send it with forge_curl and reduce the reply to one PullRequestInfo. What
 * differs between forges, such as addresses, bodies and state names, is chosen by the variant held
 * in the ForgeRemote. Opening reports why it failed, while looking up turns a failure into no
 * result.
 */
#include "features/git/pr_forges/pull_requests.hpp"

#include "base/failure.hpp"
#include "base/text.hpp"
#include "features/git/pr_forges/curl.hpp"
#include "features/git/pr_forges/sign_in.hpp"
#include "features/git/runners.hpp"

namespace ondrel::git {

namespace {

constexpr std::string_view kNeedForge =
    "Pull requests need a GitHub, GitLab, Bitbucket, Azure DevOps, Gitea or Forgejo remote.";
constexpr std::string_view kNeedBase = "Name the base branch: Ondrel does not know this remote's default branch.";

// Returns a pointer into object, valid only while that object lives unchanged; null for a missing
// key or a value that is no object.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The value at a dotted path of nested objects.
const Json* at_path(const Json& root, std::initializer_list<std::string_view> keys) {
  const Json* v = &root;
  // Stops at the first missing step, so callers can ask for a deep path without checking the
  // levels above it.
  for (auto k : keys)
    if (!(v = member(*v, k))) return nullptr;
  return v;
}

std::optional<std::string> text_at(const Json& root, std::initializer_list<std::string_view> keys) {
  const Json* v = at_path(root, keys);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<uint64_t> whole_number(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // A signed value is taken when it is not negative; fractions and numbers in quotes are refused.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

bool flag_or(const Json* v, bool otherwise) { return v && v->is_boolean() ? v->get<bool>() : otherwise; }

// The forge's own words for a refusal, as one short line.
std::string failure_detail(const Json& body) {
  // Error replies come in three shapes: an error object with a message, an errors array whose
  // first entry has a message, and a message at the top. They are tried in that order and the
  // first text found wins.
  std::optional<std::string> found = text_at(body, {"error", "message"});
  if (!found)
    if (const Json* errors = member(body, "errors"); errors && errors->is_array() && !errors->empty())
      found = text_at((*errors)[0], {"message"});
  if (!found) found = text_at(body, {"message"});
  if (!found) return {};
  std::string joined;
  for (auto word : split_words(*found)) {
    if (!joined.empty()) joined += ' ';
    joined.append(word);
  }
  return redact_url_userinfo(text::first_chars(joined, 400));
}

}  // namespace

// The address of the repository's collection of pull requests: new ones are posted to it, and
// listings are read from it with a query added. Each variant has its own branch here, so a new
// kind of forge doesn't compile until it gets one.
std::string pull_requests_api_url(const ForgeRemote& remote) {
  return std::visit(
      Overloaded{
          [](const BitbucketCloud& r) {
            return "https://" + std::string(kBitbucketCloudApiHost) + "/2.0/repositories/" + r.workspace + "/" +
                   r.repo + "/pullrequests";
          },
          [](const BitbucketServer& r) {
            return r.base_url + "/rest/api/1.0/projects/" + r.project + "/repos/" + r.repo + "/pull-requests";
          },
          [](const AzureDevOps& r) {
            return "https://" + std::string(kAzureDevOpsHost) + "/" + r.organization + "/" + r.project +
                   "/_apis/git/repositories/" + r.repo + "/pullrequests";
          },
          [](const Gitea& r) { return r.base_url + "/api/v1/repos/" + r.owner + "/" + r.repo + "/pulls"; },
      },
      remote);
}

// Built from the remote and the number instead of a link in the reply, so a reply has to give only
// the number.
std::string pull_request_web_url(const ForgeRemote& remote, uint64_t number) {
  const std::string n = std::to_string(number);
  return std::visit(Overloaded{
                        [&](const BitbucketCloud& r) {
                          return "https://" + std::string(kBitbucketCloudHost) + "/" + r.workspace + "/" + r.repo +
                                 "/pull-requests/" + n;
                        },
                        [&](const BitbucketServer& r) {
                          return r.base_url + "/projects/" + r.project + "/repos/" + r.repo + "/pull-requests/" + n;
                        },
                        [&](const AzureDevOps& r) {
                          return "https://" + std::string(kAzureDevOpsHost) + "/" + r.organization + "/" + r.project +
                                 "/_git/" + r.repo + "/pullrequest/" + n;
                        },
                        [&](const Gitea& r) { return r.base_url + "/" + r.owner + "/" + r.repo + "/pulls/" + n; },
                    },
                    remote);
}

bool title_marks_draft(std::string_view title) {
  // Five characters are enough for the longer mark. "[WIP] Fix" and "wip: fix" count as drafts,
  // "Wipe cache" does not.
  std::string head = text::ascii_lower(text::trim_start(title).substr(0, 5));
  return head.starts_with("wip:") || head.starts_with("[wip]");
}

std::expected<NewPullRequest, Failure> new_pull_request(const ForgeRemote& remote, std::string_view branch,
                                                        const std::optional<std::string>& base, std::string_view title,
                                                        std::string_view description, bool draft) {
  // Bitbucket Cloud can fall back on the repository's main branch. The others need a base, and
  // this test is what makes the plain *base reads below valid.
  if (!base && !std::holds_alternative<BitbucketCloud>(remote))
    return std::unexpected(Failure(ErrorCode::no_base, std::string(kNeedBase)));
  const std::string head_ref = "refs/heads/" + std::string(branch);
  NewPullRequest req{pull_requests_api_url(remote), Json::object()};
  Json& b = req.body;
  std::visit(Overloaded{
                 [&](const BitbucketCloud&) {
                   b["title"] = title;
                   b["description"] = description;
                   b["source"]["branch"]["name"] = branch;
                   b["draft"] = draft;
                   if (base) b["destination"]["branch"]["name"] = *base;
                 },
                 [&](const BitbucketServer&) {
                   b["title"] = title;
                   b["description"] = description;
                   // Bitbucket Server and Azure DevOps get full ref names, Bitbucket Cloud and
                   // Gitea the bare branch name.
                   b["fromRef"]["id"] = head_ref;
                   b["toRef"]["id"] = "refs/heads/" + *base;
                   if (draft) b["draft"] = true;
                 },
                 [&](const AzureDevOps&) {
                   b["sourceRefName"] = head_ref;
                   b["targetRefName"] = "refs/heads/" + *base;
                   b["title"] = title;
                   // Cut for this forge only; the others get the description whole.
                   b["description"] = text::first_chars(description, 4000);
                   b["isDraft"] = draft;
                   req.address += "?api-version=7.1";
                 },
                 [&](const Gitea&) {
                   b["head"] = branch;
                   b["base"] = *base;
                   // Gitea takes the draft state from the title: "Fix login" is sent as "WIP: Fix
                   // login", while a title already marked stays as it is.
                   b["title"] = draft && !title_marks_draft(title) ? "WIP: " + std::string(title) : std::string(title);
                   b["body"] = description;
                 },
             },
             remote);
  return req;
}

// The address that lists open pull requests from the branch. Three of the queries filter by branch
// and ask for one result; the Gitea query has no branch filter, so it asks for up to 50 recently
// updated ones and leaves the choice to pick_open_pull_request.
std::string find_pull_request_url(const ForgeRemote& remote, std::string_view branch) {
  const std::string collection = pull_requests_api_url(remote);
  const std::string head_ref = "refs/heads/" + std::string(branch);
  return std::visit(Overloaded{
                        [&](const BitbucketCloud&) {
                          return collection + "?state=OPEN&pagelen=1&q=" +
                                 text::percent_encode_unreserved("source.branch.name=\"" + std::string(branch) + "\"");
                        },
                        [&](const BitbucketServer&) {
                          // OUTGOING makes "at" mean the source branch; otherwise it would match
                          // the target.
                          return collection + "?state=OPEN&direction=OUTGOING&limit=1&at=" +
                                 text::percent_encode_unreserved(head_ref);
                        },
                        [&](const AzureDevOps&) {
                          // %24top is the parameter $top with its dollar sign encoded.
                          return collection +
                                 "?searchCriteria.sourceRefName=" + text::percent_encode_unreserved(head_ref) +
                                 "&searchCriteria.status=active&%24top=1&api-version=7.1";
                        },
                        [&](const Gitea&) { return collection + "?state=open&sort=recentupdate&limit=50"; },
                    },
                    remote);
}

std::optional<Json> pick_open_pull_request(const ForgeRemote& remote, const Json& listing, std::string_view branch) {
  if (const auto* gitea = std::get_if<Gitea>(&remote)) {
    if (!listing.is_array()) return std::nullopt;
    const std::string own = gitea->owner + "/" + gitea->repo;
    for (const auto& pr : listing) {
      if (text_at(pr, {"head", "ref"}) != branch) continue;
      const Json* repo = at_path(pr, {"head", "repo", "full_name"});
      // A fork may use the same branch name, so the head must be this repository, compared without
      // regard to ASCII case. An entry that names no head repository is accepted.
      if (!repo || !repo->is_string() || text::iequals_ascii(repo->get<std::string>(), own)) return pr;
    }
    return std::nullopt;
  }
  // The query already narrowed these listings to the branch, so the first entry is the answer.
  const Json* values = member(listing, std::holds_alternative<AzureDevOps>(remote) ? "value" : "values");
  if (!values || !values->is_array() || values->empty()) return std::nullopt;
  return (*values)[0];
}

// Brings differing state words together: "completed" from Azure DevOps and a merged Gitea request
// both become MERGED, and words not known here pass through unchanged. Without a usable number the
// result is none, as the web address can't be built.
std::optional<PullRequestInfo> describe_pull_request(const ForgeRemote& remote, const Json& pr) {
  std::optional<uint64_t> number;
  std::string state;
  bool draft = false;
  const std::string title = text_at(pr, {"title"}).value_or("");
  const std::string raw_state = text_at(pr, {"state"}).value_or("");
  std::visit(Overloaded{
                 [&](const AzureDevOps&) {
                   number = whole_number(member(pr, "pullRequestId"));
                   state = text_at(pr, {"status"}).value_or("");
                   if (state == "active") state = "OPEN";
                   else if (state == "completed") state = "MERGED";
                   else if (state == "abandoned") state = "ABANDONED";
                   draft = flag_or(member(pr, "isDraft"), false);
                 },
                 [&](const Gitea&) {
                   number = whole_number(member(pr, "number"));
                   // Gitea calls a merged request "closed" as well, so merged has to be tested
                   // before closed.
                   if (raw_state == "open") state = "OPEN";
                   else if (flag_or(member(pr, "merged"), false)) state = "MERGED";
                   else if (raw_state == "closed") state = "CLOSED";
                   else state = raw_state;
                   draft = flag_or(member(pr, "draft"), false) || title_marks_draft(title);
                 },
                 [&](const auto&) {  // both Bitbucket variants
                   // This branch takes every variant not named above, so a new kind of forge would
                   // land here without a compile error.
                   number = whole_number(member(pr, "id"));
                   state = raw_state;
                   draft = flag_or(member(pr, "draft"), false);
                 },
             },
             remote);
  if (!number) return std::nullopt;
  return PullRequestInfo{pull_request_web_url(remote, *number), *number, state, title, draft};
}

std::string http_failure_sentence(const ForgeRemote& remote, uint16_t status, const Json& body) {
  const std::string detail = failure_detail(body);
  const std::string code = "HTTP " + std::to_string(status);
  const std::string host = forge_sentence_host(remote);
  // The host is named even when the forge gave a reason. Without one the text ends in a space,
  // which trim_end removes.
  if (status == 401 || status == 403)
    return std::string(text::trim_end(code + ": authentication failed at " + host + ". " + detail));
  if (!detail.empty()) return code + ": " + detail;
  return code + " from " + host;
}

std::expected<PullRequestOpened, Failure> open_pull_request(const std::string& folder, std::string_view remote_url,
                                                            std::string_view branch,
                                                            const std::optional<std::string>& base,
                                                            std::string_view title, std::string_view description,
                                                            bool draft) {
  auto remote = parse_forge_remote(remote_url);
  if (!remote) return std::unexpected(Failure(ErrorCode::no_remote, std::string(kNeedForge)));
  // Built before signing in, so a missing base is reported without asking for credentials.
  auto req = TRY(new_pull_request(*remote, branch, base, title, description, draft));
  auto authorization = TRY(forge_sign_in(folder, *remote));
  auto reply = TRY(forge_curl("POST", req.address, authorization, req.body));
  if (reply.status < 200 || reply.status > 299) {
    // needs_login sets a refused sign-in apart from other refusals, which carry only their
    // sentence.
    const bool signed_out = reply.status == 401 || reply.status == 403;
    return std::unexpected(Failure(signed_out ? ErrorCode::needs_login : ErrorCode::none,
                                   http_failure_sentence(*remote, reply.status, reply.body)));
  }
  auto summary = describe_pull_request(*remote, reply.body);
  // The forge has already accepted the request here, so this failure does not mean that no pull
  // request was made.
  if (!summary) return std::unexpected(std::string("The forge did not describe the new pull request."));
  const std::string url = summary->url.get<std::string>();
  return PullRequestOpened{url, "Pull request #" + std::to_string(summary->number.get<uint64_t>()) + " opened: " + url};
}

// None can mean that there is no open pull request or that the question could not be asked: an
// unknown remote, a failed sign-in, no reply and a status outside 200 to 299 all end the same way.
std::optional<PullRequestInfo> find_open_pull_request(const std::string& folder, std::string_view remote_url,
                                                      std::string_view branch) {
  auto remote = parse_forge_remote(remote_url);
  if (!remote) return std::nullopt;
  auto authorization = forge_sign_in(folder, *remote);
  if (!authorization) return std::nullopt;
  auto reply = forge_curl("GET", find_pull_request_url(*remote, branch), *authorization, std::nullopt);
  if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
  auto pr = pick_open_pull_request(*remote, reply->body, branch);
  if (!pr) return std::nullopt;
  return describe_pull_request(*remote, *pr);
}

namespace {

// Puts the two functions above behind the WebForgeRequests interface, passing the draft's body as
// the description. It holds no state of its own.
class WebApiForgeRequests final : public WebForgeRequests {
 public:
  std::expected<PullRequestOpened, Failure> open(const std::string& top, const std::string& remote_url,
                                                 const std::string& branch, const PullRequestDraft& d) override {
    return open_pull_request(top, remote_url, branch, d.base, d.title, d.body, d.draft);
  }
  std::optional<PullRequestInfo> find(const std::string& top, const std::string& remote_url,
                                      const std::string& branch) override {
    return find_open_pull_request(top, remote_url, branch);
  }
};

}  // namespace

// Each call makes a new object, shared by whoever keeps the pointer; without state, one instance
// serves as well as another.
std::shared_ptr<WebForgeRequests> web_api_forge_requests() { return std::make_shared<WebApiForgeRequests>(); }

}  // namespace ondrel::git

/*
 * Reads a single request in full, judges whether it may be merged, merges it, and posts or finds
 * review verdicts, which are plain comments holding a verdict word and the commit they speak of.
 * The public calls first resolve the project's origin, then run the forge's command-line tool
 * through a call bound to place and folder, and turn failures into a `Refused` sentence. The
 * verdict readers take the first comment that fits, so the detail readers have to hand comments
 * over newest first. Reading and merging share the same checks, and merging runs them again on
 * fresh data. Two process-wide maps under one mutex remember default branches and signed-in users.
 */
#include "features/forges/review.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "base/failure.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace ondrel::forges {

namespace {

// Default branches and signed-in users, per place and forge; kept for the
// life of the process, never written to disk.
std::mutex g_cache_mu;
// Keyed by place, forge host and repository path, joined with NUL characters so that the parts
// cannot run into each other.
std::map<std::string, std::string> g_default_branch;
// Keyed by place and forge host without the repository, as one login serves all the projects
// there.
std::map<std::string, std::string> g_signed_in;

std::string place_key(const Place& place) { return place ? *place : std::string("local"); }

// Returns a copy made under the lock, since another thread may change or clear the map once it is
// released.
std::optional<std::string> cache_get(const std::map<std::string, std::string>& cache, const std::string& key) {
  std::lock_guard lock(g_cache_mu);
  auto it = cache.find(key);
  if (it == cache.end()) return std::nullopt;
  return it->second;
}

// The lock is held for the write alone, not during the forge call before it. Two threads that both
// miss will both ask, and the later answer replaces the earlier one.
void cache_put(std::map<std::string, std::string>& cache, const std::string& key, const std::string& value) {
  std::lock_guard lock(g_cache_mu);
  cache[key] = value;
}

const Json* review_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Capitals are refused on purpose of the comparison: commit ids are matched byte for byte, so
// callers lower the text first or turn it down.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_hex40(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!is_lower_hex(c)) return false;
  return true;
}

// Success is told by `error` staying empty, which is what both callers test; an empty return alone
// may just be an empty diff.
std::string raw_diff_text(const ForgeRun& run, std::string* error) {
  if (!run) {
    *error = run.error().sentence;
    return {};
  }
  // A host's service stops the tool at its output cap: what came ends
  // mid-file and leaves the later files out, whether or not the tool had
  // already exited well.
  if (run->cut) {
    *error = std::string(kDiffTooLarge);
    return {};
  }
  if (!run->ok()) {
    *error = cli_error_text(*run);
    return {};
  }
  return process::utf8_lossy(run->out);
}

std::expected<RequestDetail, std::string> read_gitlab(const BoundForgeCall& call, const ForgeOrigin& forge,
                                                      uint64_t number, bool with_files) {
  auto view = TRY(forge_call_json(call, glab_mr_view_args(forge.path, number), forge.kind));
  auto record = gitlab_request_record(view);
  if (!record) return std::unexpected(std::string("the forge did not describe the merge request"));
  RequestDetail d{forge, std::move(*record), json_text(view, "description"), {}, Json::array()};
  if (with_files) {
    std::vector<Json> pages;
    // Reads at most three pages and stops after the first with fewer than 100 entries. A request
    // with 250 files takes pages of 100, 100 and 50; files past the third page are not in the
    // result.
    for (int page = 1; page <= 3; ++page) {
      auto p = TRY(forge_call_json(call, gitlab_mr_diffs_page_args(forge.host, forge.path, number, page), forge.kind));
      bool full = p.is_array() && p.size() >= 100;
      pages.push_back(std::move(p));
      if (!full) break;
    }
    d.files = gitlab_diffs_to_files(pages);
  }
  // Read even without files, because review_merge needs the comments to find the verdict. They are
  // kept in the order of the answer.
  auto notes = TRY(forge_call_json(call, gitlab_mr_notes_args(forge.host, forge.path, number), forge.kind));
  d.comments = std::move(notes);
  return d;
}

std::expected<RequestDetail, std::string> read_github(const BoundForgeCall& call, const ForgeOrigin& forge,
                                                      uint64_t number, bool with_files) {
  auto view = TRY(forge_call_json(call, gh_pr_view_args(forge.path, number), forge.kind));
  // The single view is wrapped in a list so that it goes through the same reader as a listing. An
  // empty result means the view had no usable number.
  auto records = parse_gh_pr_list(Json::array({view}));
  if (records.empty()) return std::unexpected(std::string("the forge did not describe the pull request"));
  RequestDetail d{forge, std::move(records.back()), json_text(view, "body"), {}, Json::array()};
  if (with_files) {
    std::string error;
    std::string text = raw_diff_text(call(gh_pr_diff_args(forge.path, number)), &error);
    if (!error.empty()) return std::unexpected(error);
    d.files = parse_unified_diff(text);
  }
  // Turned round so that the last comment listed comes first, the order in which the verdict
  // readers search.
  if (auto* comments = review_member(view, "comments"); comments && comments->is_array())
    for (auto it = comments->rbegin(); it != comments->rend(); ++it) d.comments.push_back(*it);
  return d;
}

std::expected<RequestDetail, std::string> read_gitea(const BoundForgeCall& call, const ForgeOrigin& forge,
                                                     uint64_t number, bool with_files) {
  std::string base = "repos/" + forge.path;
  std::string n = std::to_string(number);
  auto pull = TRY(forge_call_json(call, tea_api_get_args(base + "/pulls/" + n), forge.kind));
  auto record = gitea_request_with_status(call, forge, pull, true);
  if (!record) return std::unexpected(std::string("the forge did not describe the pull request"));
  RequestDetail d{forge, std::move(*record), json_text(pull, "body"), {}, Json::array()};
  if (with_files) {
    std::string error;
    std::string text = raw_diff_text(call(tea_api_get_args(base + "/pulls/" + n + ".diff")), &error);
    if (!error.empty()) return std::unexpected(error);
    d.files = parse_unified_diff(text);
  }
  uint64_t count = 0;
  // The pull object's own comment count says where the last page lies; an unusable count is taken
  // as 0 and leads to page 1.
  if (auto* c = review_member(pull, "comments")) count = json_u64(*c).value_or(0);
  uint64_t pages = count / 50 + (count % 50 != 0);  // rounded up, without overflow
  // Reads the last two pages, so at least the latest 50 comments are seen even when the last page
  // is nearly empty. For 120 comments, 120 / 50 is 2 with a rest, so there are 3 pages; pages 2
  // and 3 hold comments 51 to 120. Older ones are not searched for verdicts.
  std::vector<uint64_t> to_read = pages < 2 ? std::vector<uint64_t>{1} : std::vector<uint64_t>{pages - 1, pages};
  Json all = Json::array();
  for (uint64_t page : to_read) {
    auto p = TRY(forge_call_json(
        call, tea_api_get_args(base + "/issues/" + n + "/comments?limit=50&page=" + std::to_string(page)), forge.kind));
    if (!p.is_array()) continue;
    for (const auto& c : p) all.push_back(normalize_gitea_comment(c));
  }
  // The pages were gathered in rising order, so one pass from the end puts the whole list newest
  // first.
  for (auto it = all.rbegin(); it != all.rend(); ++it) d.comments.push_back(*it);
  return d;
}

}  // namespace

// Gives none for every kind of failure, for callers that can do without the record; read_gitlab
// reports the reason instead.
std::optional<Mr> gitlab_request_detail(const BoundForgeCall& call, const ForgeOrigin& forge, uint64_t number) {
  auto run = call(glab_mr_view_args(forge.path, number));
  if (!run || !run->ok()) return std::nullopt;
  auto value = parse_json_text(process::utf8_lossy(run->out));
  if (!value) return std::nullopt;
  return gitlab_request_record(*value);
}

std::optional<Mr> gitea_request_with_status(const BoundForgeCall& call, const ForgeOrigin& forge, const Json& pull,
                                            bool try_later_brackets) {
  const Json* head = review_member(pull, "head");
  std::string sha = text::ascii_lower(head ? json_text(*head, "sha") : std::string());
  std::optional<Json> status;
  // The sha becomes part of the request path, so it has to be a full 40-digit commit id; otherwise
  // no status is asked for.
  if (is_hex40(sha)) {
    // A status that cannot be read leaves the request without one; the JSON
    // starts at the first bracket, after tea's status line and headers (or,
    // for a request's detail, at the first bracket from which it parses).
    auto run = call(tea_api_get_args("repos/" + forge.path + "/commits/" + sha + "/status"));
    if (run && run->ok()) {
      const std::string out = process::utf8_lossy(run->out);
      status = try_later_brackets ? scan_json_text(out) : parse_json_text(out);
    }
  }
  // The pointer is to a local value, which is fine because parse_gitea_pull copies what it needs
  // before returning.
  return parse_gitea_pull(pull, status ? &*status : nullptr);
}

std::expected<RequestDetail, std::string> read_request_detail(const BoundForgeCall& call, const ForgeOrigin& forge,
                                                              uint64_t number, bool with_files) {
  switch (forge.kind) {
    case ForgeKind::GitLab: return read_gitlab(call, forge, number, with_files);
    case ForgeKind::GitHub: return read_github(call, forge, number, with_files);
    case ForgeKind::Gitea: return read_gitea(call, forge, number, with_files);
  }
  // Reached just for a kind outside the three enumerators; the switch returns for each of them.
  return std::unexpected(std::string("the forge did not describe the pull request"));
}

// ---- verdicts

namespace {

// Expects text already in lower case. Each "verdict" is tried in turn, and the first one followed
// by a known word decides; one that leads nowhere, as in "my verdict is below", is passed over.
VerdictKind verdict_word(std::string_view lowered) {
  size_t at = 0;
  while ((at = lowered.find("verdict", at)) != std::string_view::npos) {
    at += 7;
    std::string_view rest = lowered.substr(at);
    // One colon directly after the word is optional; asterisks and spaces follow in any mix.
    // "**Verdict:** ACCEPT" arrives as "verdict:** accept" and is read as an acceptance.
    if (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
    while (!rest.empty()) {
      if (rest.front() == '*') {
        rest.remove_prefix(1);
        continue;
      }
      size_t i = 0;
      char32_t c = text::next_code_point(rest, i);
      if (!text::is_unicode_space(c)) break;
      rest.remove_prefix(i);
    }
    // The shortest words have 6 letters, so less text than that cannot match. Matching is by
    // prefix: "accepted" and "rejected" count as well.
    if (rest.size() < 6) continue;
    if (rest.starts_with("accept")) return VerdictKind::Accept;
    if (rest.starts_with("reject")) return VerdictKind::Changes;
    if (rest.size() >= 15 && rest.starts_with("request changes")) return VerdictKind::Changes;
  }
  return VerdictKind::None;
}

// Looks for a whole word of 7 to 40 lower-case hex digits that begins the head commit. For a head
// starting "0a1b2c3d", "0a1b2c3" counts, while "0a1b2c" is too short and "x0a1b2c3" is not hex. An
// empty head matches nothing.
bool names_head(std::string_view body, std::string_view head) {
  size_t i = 0;
  while (i < body.size()) {
    auto word_char = [](char c) { return text::is_ascii_alnum(c) || c == '_'; };
    if (!word_char(body[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < body.size() && word_char(body[i])) ++i;
    std::string_view token = body.substr(start, i - start);
    if (token.size() < 7 || token.size() > 40) continue;
    if (!std::all_of(token.begin(), token.end(), is_lower_hex)) continue;
    if (head.size() >= token.size() && head.starts_with(token)) return true;
  }
  return false;
}

// The verdict and the commit have to stand in the same comment. The word is sought in lowered text
// but the commit in the original, so a commit written in capitals does not count.
VerdictKind comment_verdict(const Json& comment, std::string_view head) {
  std::string body = json_text(comment, "body");
  VerdictKind kind = verdict_word(text::ascii_lower(body));
  if (kind == VerdictKind::None) return kind;
  return names_head(body, head) ? kind : VerdictKind::None;
}

std::string comment_author(const Json& comment) {
  const Json* author = review_member(comment, "author");
  if (!author) return {};
  // GitLab's notes carry "username"; GitHub's comments and the normalized Gitea ones carry
  // "login".
  if (auto* u = review_member(*author, "username"); u && u->is_string()) return u->get<std::string>();
  return json_text(*author, "login");
}

// People cannot judge their own request. One marked as an agent's is exempt, so the account it was
// opened from may still give the verdict. An empty author matches nobody.
bool is_own(const Mr& request, const std::string& author) {
  return !request.agent && !request.author.empty() && text::iequals_ascii(author, request.author);
}

}  // namespace

// The newest comment with a verdict word settles it, whoever wrote it. When it names another
// commit the answer is None, and older comments are not consulted.
VerdictKind verdict_of_comments(const Json& comments, std::string_view head) {
  if (!comments.is_array()) return VerdictKind::None;
  for (const auto& c : comments) {
    std::string body = json_text(c, "body");
    VerdictKind kind = verdict_word(text::ascii_lower(body));
    if (kind == VerdictKind::None) continue;
    return names_head(body, head) ? kind : VerdictKind::None;
  }
  return VerdictKind::None;
}

// Unlike verdict_of_comments, this goes on past verdicts for other commits and past the author's
// own. If the newest comment accepts an old head and an older one rejects the current head, the
// result is Changes.
std::optional<CountedVerdict> latest_counted_verdict(const Json& comments, std::string_view head, const Mr& request) {
  if (!comments.is_array()) return std::nullopt;
  for (const auto& c : comments) {
    VerdictKind kind = comment_verdict(c, head);
    if (kind == VerdictKind::None) continue;
    std::string author = comment_author(c);
    if (is_own(request, author)) continue;
    std::string at = json_text(c, "created_at");
    // Tries the second spelling when "created_at" is not a string, as in GitHub's comments.
    if (!(review_member(c, "created_at") && review_member(c, "created_at")->is_string()))
      at = json_text(c, "createdAt");
    return CountedVerdict{std::move(author), kind, std::move(at)};
  }
  return std::nullopt;
}

// Gives the first thing that stands in the way, or none when the request may be merged. The order
// of the tests decides which sentence the user sees when several apply.
std::optional<std::string> merge_block_reason(const Mr& request, const std::optional<CountedVerdict>& verdict) {
  Mr copy = request;
  bool accept = verdict && verdict->kind == VerdictKind::Accept;
  // An accepting verdict, the forge's own approval and an "accepted" label all count alike. The
  // label is added to a copy, so the caller's request stays as it was read.
  if (accept || (copy.review && *copy.review == "approved")) copy.labels.push_back("accepted");
  // Tested before the label, so a request for changes on this head outweighs an "accepted" label
  // or an approval.
  if (verdict && verdict->kind == VerdictKind::Changes) return "changes were requested on this head";
  if (std::find(copy.labels.begin(), copy.labels.end(), "accepted") == copy.labels.end()) return "not accepted yet";
  if (copy.draft) return "a draft";
  if (copy.squash) return "squash is on, merge by hand";
  // Unknown blocks as firmly as a conflict does; the two have their own sentences because the
  // first may clear up by itself.
  if (!copy.conflicts) return "mergeability not known yet";
  if (*copy.conflicts) return "has conflicts";
  if (!copy.pipeline) return "no pipeline";
  // Both ids have to be full and equal, so two empty ids do not pass as a match, and a green run
  // on an earlier commit does not count for the current one.
  if (copy.pipeline->sha.size() != 40 || copy.sha.size() != 40 || copy.pipeline->sha != copy.sha)
    return "the pipeline ran on another commit";
  if (copy.pipeline->status != "success") return "the pipeline is not green";
  return std::nullopt;
}

// ---- where a request lands

UnderView under_view(const Under& u) {
  if (u.state == "open" || u.state == "loop")
    return UnderOpen{u.state == "open" ? UnderStack::open : UnderStack::loop, u.prs};
  if (u.state == "none") return UnderNone{UnderNoneState::none, u.default_branch};
  if (u.state == "unknown") return UnderUnknown{UnderUnknownState::unknown, redact_reason(u.reason), u.lasting};
  // "base" and any state not named above end here.
  return UnderBase{};
}

Json to_json(const Under& u) { return write_record(under_view(u)); }

// Allows 1 to 250 characters. The name is passed to a tool or put into a query, where a leading
// "-" can read as an option and "#" or "&" would change the meaning. "feature/a+b" passes;
// "fix#12" does not.
bool is_lookup_branch_name(std::string_view name) {
  if (name.empty() || name.size() > 250 || name.front() == '-' || name.find("..") != std::string_view::npos)
    return false;
  for (char c : name)
    if (!text::is_ascii_alnum(c) && c != '.' && c != '_' && c != '/' && c != '+' && c != '-') return false;
  return true;
}

// Lists the open requests whose source is `branch`. Callers still have to drop forks and compare
// the branch, as resolve_merge_target does.
std::expected<std::vector<Mr>, std::string> open_requests_from_branch(const BoundForgeCall& call,
                                                                      const ForgeOrigin& forge,
                                                                      const std::string& branch, size_t* listed) {
  if (!is_lookup_branch_name(branch)) return std::unexpected("the app does not look up a branch named like " + branch);
  std::vector<std::string> args;
  switch (forge.kind) {
    case ForgeKind::GitHub: args = gh_pr_list_head_args(forge.path, branch); break;
    case ForgeKind::GitLab: args = gitlab_branch_requests_args(forge.host, forge.path, branch); break;
    case ForgeKind::Gitea:
      // This query does not name the branch, so the filter below picks the branch's own requests
      // out of the list.
      args = tea_api_get_args("repos/" + forge.path + "/pulls?state=open&sort=recentupdate&limit=50");
      break;
  }
  auto answer = TRY(forge_call_json(call, args, forge.kind));
  if (!answer.is_array())
    return std::unexpected(std::string(forge.kind == ForgeKind::GitLab ? "the forge did not list merge requests"
                                                                       : "the forge did not list pull requests"));
  std::vector<Mr> out;
  switch (forge.kind) {
    case ForgeKind::GitHub: out = parse_gh_pr_list(answer); break;
    case ForgeKind::GitLab:
      for (const auto& e : answer)
        if (auto m = gitlab_request_record(e)) out.push_back(std::move(*m));
      break;
    case ForgeKind::Gitea:
      // No status is fetched for these, so the records carry no pipeline and cannot be given to
      // merge_block_reason for a full judgement.
      for (const auto& e : answer)
        if (auto m = parse_gitea_pull(e, nullptr); m && m->branch == branch) out.push_back(std::move(*m));
      break;
  }
  // GitHub and GitLab list at most 20 of the branch's requests; Gitea's list
  // (the 50 most recently updated of the repository) is counted once the
  // branch's own are kept.
  if (listed) *listed = out.size();
  return out;
}

// Finds what the target branch is: the default branch ("base"), a branch with no open request
// ("none"), one that another open request still has to merge ("open"), or part of a circle
// ("loop"). Anything that cannot be settled is "unknown", where `lasting` is false after a failed
// or incomplete answer and true when the name or the number of requests is the obstacle.
Under resolve_merge_target(const Place& place, const BoundForgeCall& call, const ForgeOrigin& forge,
                           const Mr& request) {
  auto unknown = [](std::string reason, bool lasting) {
    Under u;
    u.state = "unknown";
    u.reason = std::move(reason);
    u.lasting = lasting;
    return u;
  };
  const std::string& b = request.target;
  if (b.empty()) return unknown("the forge did not name the branch it merges into", false);

  std::string key = place_key(place) + '\0' + forge.host + '\0' + forge.path;
  std::optional<std::string> d = cache_get(g_default_branch, key);
  if (!d) {
    std::vector<std::string> args = forge.kind == ForgeKind::GitHub   ? github_repo_args(forge.path)
                                    : forge.kind == ForgeKind::GitLab ? gitlab_project_args(forge.host, forge.path)
                                                                      : tea_api_get_args("repos/" + forge.path);
    // A failed read or a missing name is not cached and not fatal: `d` stays none, a later call
    // asks again, and the search goes on by branch name alone.
    if (auto repo = forge_call_json(call, args, forge.kind)) {
      std::string name = json_text(*repo, "default_branch");
      if (!name.empty()) {
        cache_put(g_default_branch, key, name);
        d = name;
      }
    }
  }
  // Settled before the name check and the listing, so the common case needs no further forge call
  // once the default branch is known.
  if (d && *d == b) return Under{"base", {}, {}, {}, false};
  if (!is_lookup_branch_name(b)) return unknown("the app does not look up a branch named like " + b, true);

  size_t listed = 0;
  auto list = open_requests_from_branch(call, forge, b, &listed);
  if (!list) return unknown(list.error(), false);
  std::vector<Mr> s;
  for (auto& u : *list)
    if (!u.fork && u.number != request.number && u.branch == b) s.push_back(std::move(u));
  if (s.empty()) {
    // A full listing may have left the request under it out.
    if (listed >= 20) return unknown("more than 20 open requests come from a branch named " + b, true);
    Under u;
    u.state = "none";
    u.default_branch = d;
    return u;
  }

  auto result = [&](const char* state) {
    Under u;
    u.state = state;
    u.prs = s;
    // Hands out the requests directly under this one, not the chain above them; the walk below
    // just decides between "open" and "loop".
    return u;
  };
  std::set<uint64_t> seen;
  // A copy, because `u` moves along the chain while `s` has to stay whole for the result.
  Mr u = s.front();
  while (true) {
    // Follows targets upward. If #7 merges into "b" and #5 goes from "b" to the default branch,
    // the result is "open" with #5. If #5 goes to "a" and #4 goes from "a" into the branch of #7,
    // the third test finds a loop.
    if (u.number == request.number) return result("loop");
    if (!seen.insert(u.number).second) return result("loop");
    // A fork's branch is left out here, since a target of that name means the branch in the base
    // repository.
    if (u.target == request.branch && !request.fork) return result("loop");
    if (u.target.empty() || (d && u.target == *d) || !is_lookup_branch_name(u.target)) return result("open");
    auto next = open_requests_from_branch(call, forge, u.target);
    // A failed read further up does not undo what is known: the request directly under this one is
    // open.
    if (!next) return result("open");
    std::optional<Mr> v;
    for (auto& cand : *next)
      if (!cand.fork && cand.number != u.number && cand.branch == u.target) {
        v = std::move(cand);
        break;
      }
    if (!v) return result("open");
    // Bounds the forge calls on a long chain: the walk ends at the 21st different request, still
    // as "open".
    if (seen.size() > 20) return result("open");
    u = std::move(*v);
  }
}

// Just "unknown" and "open" hold a merge back; the other states give none. With #7 on top of #5
// from branch "b", the sentence reads "merge #5 first: #7 is stacked on it and would merge into
// b".
std::optional<std::string> stacking_refusal(const Mr& request, const Under& under) {
  if (under.state == "unknown")
    return "can't tell whether a pull request under it is still open (" + under.reason + ")";
  if (under.state == "open" && !under.prs.empty()) {
    const Mr& u = under.prs.front();
    return "merge " + u.ref + " first: " + request.ref + " is stacked on it and would merge into " + u.branch;
  }
  return std::nullopt;
}

// ---- the signed-in user

namespace {

// Failures and empty names are not cached, so signing in later is noticed at the next call. A name
// once found stays until reset_review_caches.
std::expected<std::string, std::string> signed_in_user(const Place& place, const BoundForgeCall& call,
                                                       const ForgeOrigin& forge) {
  std::string key = place_key(place) + '\0' + forge.host;
  if (auto hit = cache_get(g_signed_in, key)) return *hit;
  std::vector<std::string> args = forge.kind == ForgeKind::GitHub   ? github_user_args()
                                  : forge.kind == ForgeKind::GitLab ? gitlab_user_args(forge.host)
                                                                    : tea_api_get_args("user");
  auto answer = TRY(forge_call_json(call, args, forge.kind));
  std::string login = json_text(answer, forge.kind == ForgeKind::GitLab ? "username" : "login");
  if (login.empty()) return std::unexpected(std::string("the forge did not say who is signed in"));
  cache_put(g_signed_in, key, login);
  return login;
}

// Takes the first fitting note in the order of `comments`. The note has to begin with the heading
// exactly, and it counts just when written by the signed-in user or, on an agent's request, by the
// request's author.
std::optional<SelfCheck> self_check_of(const RequestDetail& d, const std::optional<std::string>& me) {
  if (d.forge.kind != ForgeKind::GitLab || !d.comments.is_array()) return std::nullopt;
  static constexpr std::string_view kHeading = "### Self-check in a browser\n";
  for (const auto& c : d.comments) {
    const Json* body = review_member(c, "body");
    if (!body || !body->is_string()) continue;
    // A reference into `d`, not a copy; the text is copied once, when a note is accepted.
    const std::string& text = body->get_ref<const std::string&>();
    if (text.size() < 28 || !text.starts_with(kHeading)) continue;
    const Json* author = review_member(c, "author");
    const Json* user = author ? review_member(*author, "username") : nullptr;
    if (!user || !user->is_string() || user->get_ref<const std::string&>().empty()) continue;
    const std::string& name = user->get_ref<const std::string&>();
    bool by_agent_author = d.request.agent && text::iequals_ascii(name, d.request.author);
    // With nobody known as signed in this is false, which leaves the agent's author as the one
    // accepted writer.
    bool by_me = me && text::iequals_ascii(name, *me);
    if (!by_agent_author && !by_me) continue;
    const Json* id = review_member(c, "id");
    return SelfCheck{text, id ? json_u64(*id) : std::nullopt, name};
  }
  return std::nullopt;
}

}  // namespace

// Asks for the project's origin first, since the login depends on which forge and host it names.
std::variant<Refused, SignedIn> review_me(HostFileService& host_files, const Place& place, const std::string& folder) {
  auto origin = project_forge_origin(host_files, place, folder);
  if (!origin) return refused(origin.error());
  auto me = signed_in_user(place, bound_forge_call(host_files, place, folder, *origin), *origin);
  if (!me) return refused(me.error());
  return SignedIn{{}, *me};
}

Json signed_in_user_answer(HostFileService& host_files, const Place& place, const std::string& folder) {
  return write_record(review_me(host_files, place, folder));
}

// ---- the review answer

std::variant<Refused, ReviewDetail> review_detail(HostFileService& host_files, const Place& place,
                                                  const std::string& folder, uint64_t number) {
  auto origin = project_forge_origin(host_files, place, folder);
  if (!origin) return refused(origin.error());
  auto call = bound_forge_call(host_files, place, folder, *origin);
  auto detail = read_request_detail(call, *origin, number, true);
  if (!detail) return refused(detail.error());
  // Refers into `detail`, which therefore has to outlive the checks below; the answer gets its own
  // copy.
  const Mr& r = detail->request;
  auto verdict = latest_counted_verdict(detail->comments, r.sha, r);
  std::optional<std::string> me;
  // Not knowing who is signed in does not refuse the answer: `me` stays none, `mine` is false, and
  // the rest is still shown.
  if (auto who = signed_in_user(place, call, *origin)) me = *who;
  auto block = merge_block_reason(r, verdict);
  Under under = resolve_merge_target(place, call, *origin, r);
  auto self_check = self_check_of(*detail, me);

  ReviewDetail out;
  out.forge = forge_kind_name(origin->kind);
  out.sign = forge_sign(origin->kind);
  out.repo = origin->path;
  out.mine = me.has_value() && *me == r.author;
  out.me = me;
  out.mr = r;
  out.description = detail->description;
  out.files = detail->files;
  if (verdict) {
    out.verdict = verdict->kind == VerdictKind::Accept ? VerdictWord::accept : VerdictWord::changes;
    out.verdict_by = verdict->author;
    out.verdict_at = verdict->at;
  }
  // Covers the reasons of merge_block_reason alone. What lies under the request goes out
  // separately as `under`, and review_merge tests both.
  out.merge_ok = !block.has_value();
  out.merge_block = block;
  out.under = under_view(under);
  out.self_check = self_check;
  return out;
}

Json request_review_answer(HostFileService& host_files, const Place& place, const std::string& folder,
                           uint64_t number) {
  return write_record(review_detail(host_files, place, folder, number));
}

// ---- merging at the reviewed head

std::variant<Refused, Done> review_merge(HostFileService& host_files, const Place& place, const std::string& folder,
                                         uint64_t number, const std::string& sha) {
  auto origin = project_forge_origin(host_files, place, folder);
  if (!origin) return refused(origin.error());
  auto call = bound_forge_call(host_files, place, folder, *origin);
  // Everything is read again at the moment of merging, so a verdict or pipeline that changed since
  // the page was shown is taken into account. The files are left out as no check needs them.
  auto detail = read_request_detail(call, *origin, number, false);
  if (!detail) return refused(detail.error());
  const Mr& r = detail->request;
  // `sha` is the commit the reader saw. Two empty ids would pass here, but merge_block_reason then
  // refuses because it wants 40 characters.
  if (sha != r.sha) return refused("new commits arrived since you read it: read it again");
  auto verdict = latest_counted_verdict(detail->comments, r.sha, r);
  if (auto block = merge_block_reason(r, verdict)) return refused(*block);
  // Last of the checks because it can cost several forge calls; a request blocked for a simpler
  // reason does not reach it.
  if (auto refusal = stacking_refusal(r, resolve_merge_target(place, call, *origin, r))) return refused(*refusal);
  std::vector<std::string> args;
  switch (origin->kind) {
    // The reviewed commit goes along in the arguments of each forge's merge call, not just the
    // number.
    case ForgeKind::GitHub: args = gh_pr_merge_args(origin->path, number, sha); break;
    case ForgeKind::GitLab: args = glab_mr_merge_args(origin->path, number, sha); break;
    case ForgeKind::Gitea: args = gitea_merge_request(origin->path, number, sha); break;
  }
  return forge_run_result(call(args));
}

Json merge_reviewed_request(HostFileService& host_files, const Place& place, const std::string& folder, uint64_t number,
                            const std::string& sha) {
  return write_record(review_merge(host_files, place, folder, number, sha));
}

// ---- posting a verdict

std::string verdict_body(bool accept, const std::string& sha, const std::optional<std::string>& reason) {
  // Written so that verdict_word and names_head can read it back: "Review verdict: ACCEPT (head
  // ...)" lowers to "verdict: accept", and the parentheses set the commit off as a word. As this
  // line comes first, a verdict word inside the reason cannot override it.
  std::string body = std::string("Review verdict: ") + (accept ? "ACCEPT" : "REQUEST CHANGES") + " (head " + sha + ")";
  std::string cleaned;
  if (reason) {
    std::string_view s = *reason;
    size_t i = 0, piece_start = 0;
    // Ends a piece at a control character. Pieces are trimmed, empty ones are dropped and the rest
    // joined by one space, so "too slow\n\n  see log" becomes "too slow see log" and the reason
    // stays on one line.
    auto take = [&](size_t end) {
      std::string_view piece = text::trim(s.substr(piece_start, end - piece_start));
      if (piece.empty()) return;
      if (!cleaned.empty()) cleaned += ' ';
      cleaned.append(piece);
    };
    while (i < s.size()) {
      size_t at = i;
      // Moves `i` past the character, so `at` marks where a control character starts and `i` where
      // the next piece begins.
      char32_t c = text::next_code_point(s, i);
      if (text::is_control(c)) {
        take(at);
        piece_start = i;
      }
    }
    take(s.size());
    // Trimmed again because the cut at 1000 characters may fall right after a space.
    cleaned = std::string(text::trim_end(text::first_chars(cleaned, 1000)));
  }
  if (!cleaned.empty()) body += "\n\nReason: " + cleaned;
  return body;
}

std::variant<Refused, Done> review_verdict(HostFileService& host_files, const Place& place, const std::string& folder,
                                           uint64_t number, const std::string& sha, bool accept,
                                           const std::optional<std::string>& reason) {
  // Tested before any forge call. names_head recognizes lower-case hex alone, so a comment with
  // any other id would be posted and then not count. The id is not compared with the current head:
  // a verdict on an older commit can be posted but does not count for the new one.
  if (!is_hex40(sha)) return refused("not a head commit");
  std::string body = verdict_body(accept, sha, reason);
  auto origin = project_forge_origin(host_files, place, folder);
  if (!origin) return refused(origin.error());
  std::vector<std::string> args;
  switch (origin->kind) {
    case ForgeKind::GitHub: args = gh_pr_comment_args(origin->path, number, body); break;
    case ForgeKind::GitLab: args = glab_mr_note_args(origin->path, number, body); break;
    case ForgeKind::Gitea: args = gitea_comment_request(origin->path, number, body); break;
  }
  return forge_run_result(resolve_forge_access(host_files, place, folder, args, *origin));
}

Json post_review_verdict(HostFileService& host_files, const Place& place, const std::string& folder, uint64_t number,
                         const std::string& sha, bool accept, const std::optional<std::string>& reason) {
  return write_record(review_verdict(host_files, place, folder, number, sha, accept, reason));
}

// ---- self-check shots

bool valid_shot_reference(std::string_view secret, std::string_view file) {
  if (secret.size() != 32 || !std::all_of(secret.begin(), secret.end(), is_lower_hex)) return false;
  if (!file.ends_with(".png")) return false;
  std::string_view name = file.substr(0, file.size() - 4);
  if (name.empty() || name.size() > 120 || !text::is_ascii_alnum(name.front())) return false;
  for (char c : name)
    if (!text::is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

std::variant<Refused, Shot> review_shot(HostFileService& host_files, const Place& place, const std::string& folder,
                                        const std::string& secret, const std::string& file) {
  // Comes before the origin is read, so a malformed reference costs no git or forge call.
  if (!valid_shot_reference(secret, file)) return refused("not a self-check shot");
  auto origin = project_forge_origin(host_files, place, folder);
  if (!origin) return refused(origin.error());
  if (origin->kind != ForgeKind::GitLab) return refused("self-check shots are on GitLab only");
  auto run = resolve_forge_access(host_files, place, folder,
                                  gitlab_upload_args(origin->host, origin->path, secret, file), *origin);
  if (!run) return refused(run.error().sentence);
  // The host stops the tool at 8 MiB: a cut image is one that was too long.
  if (run->cut) return refused("the forge did not answer with a PNG");
  if (!run->ok()) return refused(cli_error_text(*run));
  // The eight bytes that open every PNG file. The explicit length takes exactly these bytes,
  // without relying on a terminator.
  static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  // Used as raw bytes: the lossy UTF-8 step applied to text answers elsewhere would damage an
  // image.
  const std::string& bytes = run->out;
  // A file of exactly 8 MiB (8388608 bytes) still passes. The signature test also catches an error
  // page that the tool returned as a success.
  if (bytes.size() < 8 || bytes.size() > (8u << 20) || !std::string_view(bytes).starts_with(kPng))
    return refused("the forge did not answer with a PNG");
  // The length macro counts the closing NUL: 8 bytes become 12 characters plus 1. libsodium ends
  // the program if the buffer is too small, so the macro and the call have to name the same
  // variant.
  std::string b64(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Drops the NUL, which would otherwise be sent as part of the text.
  b64.resize(std::strlen(b64.c_str()));
  return Shot{{}, b64};
}

Json read_self_check_shot(HostFileService& host_files, const Place& place, const std::string& folder,
                          const std::string& secret, const std::string& file) {
  return write_record(review_shot(host_files, place, folder, secret, file));
}

// Clears both maps under one lock, so no reader finds one emptied and the other not yet. Needed
// when the login or a default branch changes while the process runs, as entries do not expire.
void reset_review_caches() {
  std::lock_guard lock(g_cache_mu);
  g_default_branch.clear();
  g_signed_in.clear();
}

}  // namespace ondrel::forges

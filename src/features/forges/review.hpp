// Reviewing one open request on the project's forge: reading it in detail,
// the verdict that counts on its head, the merge gate, where it would land,
// merging it at the reviewed head, posting a verdict, the signed-in user and
// the self-check shots of a GitLab request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.hpp"
#include "features/forges/cli.hpp"
#include "features/forges/diffs.hpp"
#include "features/forges/origin.hpp"
#include "features/forges/records.hpp"

namespace ondrel::forges {

using Place = std::optional<std::string>;  // a host, or none for this computer

struct RequestDetail {
  ForgeOrigin forge;
  Mr request;
  std::string description;
  std::vector<FileDiff> files;
  Json comments = Json::array();  // newest first
};

// One GitLab merge request read with glab, as the open-request list needs
// it; none when the run fails or its answer is no merge request.
std::optional<Mr> gitlab_request_detail(const BoundForgeCall& call, const ForgeOrigin& forge, uint64_t number);
// A Gitea pull with the combined status of its head commit when that can be
// read (only for a full 40-digit head).
std::optional<Mr> gitea_request_with_status(const BoundForgeCall& call, const ForgeOrigin& forge, const Json& pull);

std::expected<RequestDetail, std::string> read_request_detail(const BoundForgeCall& call, const ForgeOrigin& forge,
                                                              uint64_t number, bool with_files);

// ---- verdicts and the merge gate

enum class VerdictKind { None, Accept, Changes };

struct CountedVerdict {
  std::string author;
  VerdictKind kind = VerdictKind::None;
  std::string at;
};

VerdictKind verdict_of_comments(const Json& comments, std::string_view head);
std::optional<CountedVerdict> latest_counted_verdict(const Json& comments, std::string_view head, const Mr& request);
// Whether the only verdict on the head is an accept by the request's own
// (non-agent) author, which does not count.
bool only_own_accept(const Json& comments, std::string_view head, const Mr& request);
// None when the merge may go ahead, else the sentence that holds it back.
std::optional<std::string> merge_block_reason(const Mr& request, const std::optional<CountedVerdict>& verdict,
                                              bool own_accept_skipped = false);

// ---- where a request lands

struct Under {
  std::string state;  // "base", "open", "loop", "none", "unknown"
  std::vector<Mr> prs;
  std::optional<std::string> default_branch;
  std::string reason;
  bool lasting = false;
};
Json to_json(const Under& u);

bool is_lookup_branch_name(std::string_view name);
std::expected<std::vector<Mr>, std::string> open_requests_from_branch(const BoundForgeCall& call,
                                                                      const ForgeOrigin& forge,
                                                                      const std::string& branch,
                                                                      size_t* listed = nullptr);
Under resolve_merge_target(const Place& place, const BoundForgeCall& call, const ForgeOrigin& forge, const Mr& request);
std::optional<std::string> stacking_refusal(const Mr& request, const Under& under);

// ---- the commands' answers

Json request_review_answer(const Place& place, const std::string& folder, uint64_t number);
Json merge_reviewed_request(const Place& place, const std::string& folder, uint64_t number, const std::string& sha);
Json signed_in_user_answer(const Place& place, const std::string& folder);
Json post_review_verdict(const Place& place, const std::string& folder, uint64_t number, const std::string& sha,
                         bool accept, const std::optional<std::string>& reason);
Json read_self_check_shot(const Place& place, const std::string& folder, const std::string& secret,
                          const std::string& file);

// The verdict comment's text.
std::string verdict_body(bool accept, const std::string& sha, const std::optional<std::string>& reason);
bool valid_shot_reference(std::string_view secret, std::string_view file);

// Empties the process-wide caches (tests).
void reset_review_caches();

}  // namespace ondrel::forges

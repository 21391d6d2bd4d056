// Reviewing one open request on the project's forge: reading it in detail,
// the verdict that counts on its head, the merge gate, where it would land,
// merging it at the reviewed head, posting a verdict, the signed-in user and
// the self-check shots of a GitLab request.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_read.hpp"
#include "features/forges/cli.hpp"
#include "features/forges/diffs.hpp"
#include "features/forges/origin.hpp"
#include "features/forges/records.hpp"

namespace ondrel::forges {
// The verdict that counts on a request's head, as the review answer names it.
enum class VerdictWord { accept, changes };
// The states of where a request lands, one enum per form of the answer.
enum class UnderState { base };
enum class UnderStack { open, loop };
enum class UnderNoneState { none };
enum class UnderUnknownState { unknown };
}  // namespace ondrel::forges
namespace ondrel {

class HostFileService;
template <>
struct CaseTexts<forges::VerdictWord> {
  static constexpr std::array<std::string_view, 2> texts{"accept", "changes"};
};
template <>
struct CaseTexts<forges::UnderState> {
  static constexpr std::array<std::string_view, 1> texts{"base"};
};
template <>
struct CaseTexts<forges::UnderStack> {
  static constexpr std::array<std::string_view, 2> texts{"open", "loop"};
};
template <>
struct CaseTexts<forges::UnderNoneState> {
  static constexpr std::array<std::string_view, 1> texts{"none"};
};
template <>
struct CaseTexts<forges::UnderUnknownState> {
  static constexpr std::array<std::string_view, 1> texts{"unknown"};
};
}  // namespace ondrel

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
// read (only for a full 40-digit head). The status's JSON is read from the
// first bracket, or, with `try_later_brackets` (a request's detail), from
// the first bracket at which it parses.
std::optional<Mr> gitea_request_with_status(const BoundForgeCall& call, const ForgeOrigin& forge, const Json& pull,
                                            bool try_later_brackets = false);

// A diff the forge program's output cap cut short: no answer.
inline constexpr std::string_view kDiffTooLarge =
    "The diff is too large to read here: open the request on the forge for it.";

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
// None when the merge may go ahead, else the sentence that holds it back.
std::optional<std::string> merge_block_reason(const Mr& request, const std::optional<CountedVerdict>& verdict);

// ---- where a request lands

struct Under {
  std::string state;  // "base", "open", "loop", "none", "unknown"
  std::vector<Mr> prs;
  std::optional<std::string> default_branch;
  std::string reason;
  bool lasting = false;
};
// As the review writes it: the request merges into the default branch
// ("base"), the open requests under it ("open", "loop"), none is open
// (with the default branch), or why it is not known ("unknown").
struct UnderBase {
  UnderState state = UnderState::base;

  static constexpr std::string_view record_name = "UnderBase";
  static constexpr std::size_t array_min = 1;
  static constexpr auto fields() { return std::tuple{required("state", &UnderBase::state)}; }
};
struct UnderOpen {
  UnderStack state = UnderStack::open;
  std::vector<Mr> prs;

  static constexpr std::string_view record_name = "UnderOpen";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("state", &UnderOpen::state), required("prs", &UnderOpen::prs)};
  }
};
struct UnderNone {
  UnderNoneState state = UnderNoneState::none;
  std::optional<std::string> default_branch;

  static constexpr std::string_view record_name = "UnderNone";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("state", &UnderNone::state), required("default", &UnderNone::default_branch)};
  }
};
struct UnderUnknown {
  UnderUnknownState state = UnderUnknownState::unknown;
  std::string reason;
  bool lasting = false;

  static constexpr std::string_view record_name = "UnderUnknown";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    return std::tuple{required("state", &UnderUnknown::state), required("reason", &UnderUnknown::reason),
                      field("lasting", &UnderUnknown::lasting, Omit::when_false)};
  }
};
using UnderView = std::variant<UnderBase, UnderOpen, UnderNone, UnderUnknown>;
UnderView under_view(const Under& u);
Json to_json(const Under& u);

bool is_lookup_branch_name(std::string_view name);
std::expected<std::vector<Mr>, std::string> open_requests_from_branch(const BoundForgeCall& call,
                                                                      const ForgeOrigin& forge,
                                                                      const std::string& branch,
                                                                      size_t* listed = nullptr);
Under resolve_merge_target(const Place& place, const BoundForgeCall& call, const ForgeOrigin& forge, const Mr& request);
std::optional<std::string> stacking_refusal(const Mr& request, const Under& under);

// ---- the commands' answers

// A self-check comment of the request's agent author or of the person.
struct SelfCheck {
  std::string body;
  std::optional<uint64_t> note;
  std::string by;

  static constexpr std::string_view record_name = "SelfCheck";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{required("body", &SelfCheck::body), required("note", &SelfCheck::note),
                      required("by", &SelfCheck::by)};
  }
};

struct ReviewDetail {
  Always<true> ok;
  std::string forge, sign, repo;
  bool mine = false;
  std::optional<std::string> me;
  Mr mr;
  std::string description;
  std::vector<FileDiff> files;
  std::optional<VerdictWord> verdict;
  std::optional<std::string> verdict_by, verdict_at;
  bool merge_ok = false;
  std::optional<std::string> merge_block;
  UnderView under;
  std::optional<SelfCheck> self_check;

  static constexpr std::string_view record_name = "ReviewDetail";
  static constexpr std::size_t array_min = 16;
  static constexpr auto fields() {
    using D = ReviewDetail;
    return std::tuple{required("ok", &D::ok),
                      required("forge", &D::forge),
                      required("sign", &D::sign),
                      required("repo", &D::repo),
                      required("mine", &D::mine),
                      required("me", &D::me),
                      required("mr", &D::mr),
                      required("description", &D::description),
                      required("files", &D::files),
                      required("verdict", &D::verdict),
                      required("verdict_by", &D::verdict_by),
                      required("verdict_at", &D::verdict_at),
                      required("merge_ok", &D::merge_ok),
                      required("merge_block", &D::merge_block),
                      required("under", &D::under),
                      required("self_check", &D::self_check)};
  }
};

struct SignedIn {
  Always<true> ok;
  std::string me;

  static constexpr std::string_view record_name = "SignedIn";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() { return std::tuple{required("ok", &SignedIn::ok), required("me", &SignedIn::me)}; }
};

// A self-check shot as base64 PNG.
struct Shot {
  Always<true> ok;
  std::string png;

  static constexpr std::string_view record_name = "Shot";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() { return std::tuple{required("ok", &Shot::ok), required("png", &Shot::png)}; }
};

std::variant<Refused, ReviewDetail> review_detail(HostFileService& host_files, const Place& place,
                                                  const std::string& folder, uint64_t number);
std::variant<Refused, Done> review_merge(HostFileService& host_files, const Place& place, const std::string& folder,
                                         uint64_t number, const std::string& sha);
std::variant<Refused, SignedIn> review_me(HostFileService& host_files, const Place& place, const std::string& folder);
std::variant<Refused, Done> review_verdict(HostFileService& host_files, const Place& place, const std::string& folder,
                                           uint64_t number, const std::string& sha, bool accept,
                                           const std::optional<std::string>& reason);
std::variant<Refused, Shot> review_shot(HostFileService& host_files, const Place& place, const std::string& folder,
                                        const std::string& secret, const std::string& file);

// The same as JSON.
Json request_review_answer(HostFileService& host_files, const Place& place, const std::string& folder, uint64_t number);
Json merge_reviewed_request(HostFileService& host_files, const Place& place, const std::string& folder, uint64_t number,
                            const std::string& sha);
Json signed_in_user_answer(HostFileService& host_files, const Place& place, const std::string& folder);
Json post_review_verdict(HostFileService& host_files, const Place& place, const std::string& folder, uint64_t number,
                         const std::string& sha, bool accept, const std::optional<std::string>& reason);
Json read_self_check_shot(HostFileService& host_files, const Place& place, const std::string& folder,
                          const std::string& secret, const std::string& file);

// The verdict comment's text.
std::string verdict_body(bool accept, const std::string& sha, const std::optional<std::string>& reason);
bool valid_shot_reference(std::string_view secret, std::string_view file);

// Empties the process-wide caches (tests).
void reset_review_caches();

}  // namespace ondrel::forges

/*
 * Turns a request to publish a plan version, or to release one to an agent, into compact JSON,
 * hands it to the command line tool and reads the printed JSON back into a typed answer. Both
 * paths check their input first, run the tool second and then empty the plan updates cache, and
 * each can be called as two steps or as one. A release also looks up the matching offer afresh and
 * goes ahead only if the offered text equals the confirmed text. Error codes from the tool pass
 * through fixed lists, so callers meet known codes only and the rest become "failed".
 */
#include <algorithm>
#include <array>
#include <filesystem>

#include "base/places.hpp"
#include "base/text.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/runners.hpp"
#include "features/companion/client/service.hpp"
#include "features/plans/plans.hpp"

namespace ondrel {

namespace {

// Lowercase digits only: the same digest written with A to F is refused.
bool is_hex64(std::string_view s) {
  return s.size() == 64 &&
         std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // The groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 13, 18 and 23, which gives 36
    // characters in all.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison refuses both a missing hyphen and a stray one.
    if (hyphen != (s[i] == '-')) return false;
    if (!hyphen && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return true;
}

bool is_slot(std::string_view s) {
  return !s.empty() && s.size() <= 32 &&
         std::ranges::all_of(s, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The release passes the root as an argument right after "--project-root", where a value such as
// "--json" would look like another option. A single leading hyphen is let through.
bool is_refused_root(const std::string& root) {
  return text::trim(root).empty() || (root.size() >= 2 && root.starts_with("--"));
}

bool whole_at_least_one(const Json& v) {
  // A float such as 1.0 is refused although it is whole. An unsigned value above the int64_t range
  // turns negative in the conversion and so fails the comparison too.
  return v.is_number_integer() && !v.is_number_float() && v.get<int64_t>() >= 1;
}

// A goal or a brief: within its bytes, not blank, no control character but
// tab and line feed.
bool is_plan_text(std::string_view s, size_t max_bytes) {
  // The limit counts bytes, not characters. The UTF-8 check has to come before the loop below,
  // which decodes the text.
  if (s.size() > max_bytes || text::trim(s).empty() || !text::is_valid_utf8(s)) return false;
  for (size_t i = 0; i < s.size();) {
    char32_t c = text::next_code_point(s, i);
    // Carriage return is among the refused characters, so text with CR LF line ends fails. The
    // second range covers DEL and the C1 controls.
    if ((c < 32 && c != '\t' && c != '\n') || (c >= 127 && c <= 159)) return false;
  }
  return true;
}

// The `code` of an `error` object, else `error` itself when it is text,
// else a top-level `code`.
std::optional<std::string> answer_error_code(const Json& a) {
  if (auto e = a.find("error"); e != a.end()) {
    // An error object without a text code falls through to the top level:
    // {"error":{},"code":"forbidden"} still gives "forbidden".
    if (e->is_object())
      if (auto c = e->find("code"); c != e->end() && c->is_string()) return c->get<std::string>();
    if (e->is_string()) return e->get<std::string>();
  }
  if (auto c = a.find("code"); c != a.end() && c->is_string()) return c->get<std::string>();
  return std::nullopt;
}

PlanNotPublished refusal(std::string code) { return {{}, std::move(code), std::nullopt}; }

// The companion tool is not there: it was not found, or its start says so.
bool tool_missing(const Failure& f) { return f.code == ErrorCode::not_installed || is_cli_missing_error(f.sentence); }

// Read from a running companion service only: asking never starts one.
std::optional<Json> capabilities() {
  auto handle = service_capabilities();
  if (!handle) return std::nullopt;
  return handle->capabilities;
}

}  // namespace

bool is_valid_plan_id(std::string_view id) {
  // The prefix takes 5 characters, so 13 to 45 in all leaves 8 to 40 letters or digits after it.
  // The prefix test runs before substr cuts it off.
  return id.size() >= 13 && id.size() <= 45 && id.starts_with("plan_") && std::ranges::all_of(id.substr(5), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

std::optional<std::string> build_plan_publish_request(std::string_view key, const std::optional<std::string>& plan_id,
                                                      std::optional<int64_t> supersedes, const PlanBodyV1& body) {
  // Plan id and superseded version come together or not at all; without them the request carries
  // neither field. This test also makes the dereference of supersedes on the next line valid.
  if (plan_id.has_value() != supersedes.has_value()) return std::nullopt;
  if (plan_id && (!is_valid_plan_id(*plan_id) || *supersedes < 1)) return std::nullopt;
  if (!is_uuid_text(key)) return std::nullopt;
  if (!check_plan_body(body)) return std::nullopt;
  Json request = {{"idempotency_key", key}};
  if (plan_id) {
    request["plan_id"] = *plan_id;
    request["supersedes_version"] = *supersedes;
  }
  request["body"] = write_record(body);
  return json::dump(request);
}

PlanPublishAnswer read_plan_publish_answer(bool success, std::string_view text) {
  // Output without a JSON object is read as an empty one, which ends as "failed" whether or not
  // the run succeeded.
  Json a = json_object_in_output(text).value_or(Json::object());
  if (success) {
    const Json sha = a.value("content_sha256", Json());
    // The digest may stand bare (64 characters) or behind "sha256:", whose 7 characters are cut
    // off first (71 in all).
    const bool digest = sha.is_string() &&
                        is_hex64(std::string_view(sha.get_ref<const std::string&>())
                                     .substr(sha.get_ref<const std::string&>().starts_with("sha256:") ? 7 : 0));
    // The answer must hold exactly ok, plan_id, version and content_sha256. A fifth member makes
    // it "failed" even after a successful run, so this count has to change together with the
    // tool's answer. The direct a["plan_id"] lookup is reached only once the member is known to be
    // text.
    if (a.size() == 4 && a.value("ok", Json()) == Json(true) && a.value("plan_id", Json()).is_string() &&
        is_valid_plan_id(a["plan_id"].get<std::string>()) && whole_at_least_one(a.value("version", Json())) && digest)
      return PlanPublished{{}, a["plan_id"].get<std::string>(), a["version"].get<int64_t>()};
    return refusal("failed");
  }
  // A code missing from this list reaches the caller as "failed", so a new code has to be added
  // here, and to the array's size, before the caller can tell it apart.
  static constexpr std::array<std::string_view, 12> kPassed{
      "invalid",       "invalid_argument", "plan_exists", "not_found",    "not_ready",
      "not_bound",     "not_connected",    "forbidden",   "rate_limited", "idempotency_key_reused",
      "agent_refused", "stale_version"};
  auto code = answer_error_code(a);
  if (!code || std::ranges::find(kPassed, *code) == kPassed.end()) return refusal("failed");
  PlanNotPublished out = refusal(*code);
  if (*code == "stale_version") {
    // The version is looked for at the top level first and inside the error object second. If
    // neither holds a whole number of at least 1, the refusal goes out without one.
    Json current = a.value("current_version", Json());
    if (!whole_at_least_one(current) && a.contains("error") && a["error"].is_object())
      current = a["error"].value("current_version", Json());
    if (whole_at_least_one(current)) out.current_version = current.get<int64_t>();
  }
  return out;
}

std::expected<std::string, PlanNotPublished> plan_publish_request(const std::string& root,
                                                                  const std::optional<std::string>& plan_id,
                                                                  std::optional<int64_t> supersedes,
                                                                  const PlanBodyV1& body, const std::string& key) {
  // The system reads a path only up to a NUL byte: a root holding one would
  // be checked, and the tool run, on a shorter path than the one given.
  std::error_code ec;
  // With the error_code overload a folder that cannot be examined counts as no folder instead of
  // throwing.
  if (is_refused_root(root) || root.find('\0') != std::string::npos || !std::filesystem::is_directory(root, ec))
    return std::unexpected(refusal("invalid_argument"));
  auto request = build_plan_publish_request(key, plan_id, supersedes, body);
  if (!request) return std::unexpected(refusal("invalid_argument"));
  return std::move(*request);
}

PlanPublishAnswer run_plan_publish(const std::string& request, const std::string& root) {
  auto run = run_ondrel_cli({"cloud", "plan", "publish", "--json"}, root, request, kPlanCallLimit);
  // Emptied before the outcome is looked at, because a call that ran out of time or reported an
  // error may still have changed the plans.
  clear_plan_updates_cache();
  // No run at all is told apart from a run that ended badly: the first is settled here, the second
  // by the code in its output.
  if (!run) return refusal(tool_missing(run.error()) ? "not_installed" : "failed");
  return read_plan_publish_answer(run->success, run->stdout_bytes);
}

PlanPublishAnswer plan_publish(const std::string& root, const std::optional<std::string>& plan_id,
                               std::optional<int64_t> supersedes, const PlanBodyV1& body, const std::string& key) {
  auto request = plan_publish_request(root, plan_id, supersedes, body, key);
  // A refused request ends here, so the tool is not run and the cache is kept.
  if (!request) return request.error();
  return run_plan_publish(*request, root);
}

// False as well when no companion service is running, since there are no capabilities to read
// then.
bool plan_send_offered() { return cli_offers_cloud_plan_verb(capabilities(), "publish"); }

PlanNotReleased plan_release_error_text(std::string_view code) {
  static const std::array<std::pair<std::string_view, std::string_view>, 10> kSentences{{
      {"invalid_argument", "Ondrel did not take the release (an error in the app)"},
      {"unsupported", "Ondrel on this computer does not release plans"},
      {"not_offered", "Ondrel offered no release for it"},
      {"digest_mismatch", "the text Ondrel holds is not the one you confirmed, so nothing was sent"},
      {"not_installed", "ondrel was not found on this computer"},
      {"not_found", "Ondrel no longer holds this version for it"},
      {"forbidden", "Ondrel does not let the app release it"},
      {"superseded", "a newer version of the plan is out; load it"},
      {"agent_refused", "Ondrel takes this only from a person, and it took the app for an agent session"},
      {"failed", "Ondrel did not release it"},
  }};
  for (const auto& [c, sentence] : kSentences)
    if (c == code) return {{}, std::string(c), std::string(sentence)};
  // An unknown code takes the sentence and the code of "failed". The call ends after one more step
  // only because the table holds "failed"; without that entry it would recurse forever.
  return plan_release_error_text("failed");
}

PlanReleaseAnswer read_plan_release_answer(bool success, std::string_view text) {
  auto a = json_object_in_output(text);
  if (!a) return plan_release_error_text("failed");
  // A run that succeeded but did not answer ok as true is handled as an error below. An answer
  // with ok true and released false is still a PlanReleased, carrying false.
  if (success && a->value("ok", Json()) == Json(true)) {
    Json released = a->value("released", Json());
    return PlanReleased{{}, released.is_boolean() ? released.get<bool>() : true};
  }
  // Each code here needs a sentence in plan_release_error_text. Codes this side sets itself, such
  // as "digest_mismatch", are left out, so the tool printing one gives "failed".
  static constexpr std::array<std::string_view, 5> kPassed{"not_found", "forbidden", "superseded", "agent_refused",
                                                           "invalid_argument"};
  auto code = answer_error_code(*a);
  if (!code || std::ranges::find(kPassed, *code) == kPassed.end()) return plan_release_error_text("failed");
  return plan_release_error_text(*code);
}

namespace {

// At most 128 bytes, with no white space anywhere, Unicode spaces included, and no control
// characters.
bool valid_agent_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || !text::is_valid_utf8(id)) return false;
  for (size_t i = 0; i < id.size();) {
    char32_t c = text::next_code_point(id, i);
    if (c <= 32 || (c >= 127 && c <= 159) || text::is_unicode_space(c)) return false;
  }
  return true;
}

struct Offer {
  std::string release_id, goal;
  std::optional<std::string> brief;
};

// The one offer of the updates output for exactly this plan version, agent
// and slot; none when there is none or more than one, or it is malformed.
std::optional<Offer> find_release_offer(std::string_view output, const std::string& plan_id, int64_t version,
                                        const std::string& slot, const std::string& agent_id) {
  auto doc = json_object_in_output(output);
  if (!doc || doc->value("kind", Json()) != Json("cloud.plan.updates")) return std::nullopt;
  auto offers = doc->find("offers");
  if (offers == doc->end() || !offers->is_array()) return std::nullopt;
  // Points into doc, so the fields are copied into the Offer before doc goes away.
  const Json* found = nullptr;
  for (const auto& o : *offers) {
    if (!o.is_object()) continue;
    const Json v = o.value("version", Json());
    const Json s = o.value("slot", Json());
    // An offer whose slot is missing or not text counts as one for "all". With version 3 and slot
    // "all" asked for, {"version":3} with the right plan and agent ids matches, while one with
    // "slot":"api" does not.
    if (o.value("plan_id", Json()) != Json(plan_id) || !v.is_number_integer() || v.get<int64_t>() != version ||
        o.value("agent_id", Json()) != Json(agent_id) || (s.is_string() ? s.get<std::string>() : "all") != slot)
      continue;
    // With two matches there is no telling which release id belongs to the confirmed text, so
    // neither is used.
    if (found) return std::nullopt;
    found = &o;
  }
  if (!found) return std::nullopt;
  const Json rid = found->value("release_id", Json()), goal = found->value("goal", Json()),
             brief = found->value("brief", Json());
  if (!rid.is_string() || !is_hex64(rid.get<std::string>()) || !goal.is_string()) return std::nullopt;
  // An offer for "all" must come without a brief, and an offer for a single slot must have one.
  if (slot == "all" ? !brief.is_null() : !brief.is_string()) return std::nullopt;
  return Offer{rid.get<std::string>(), goal.get<std::string>(),
               brief.is_string() ? std::optional(brief.get<std::string>()) : std::nullopt};
}

PlanReleaseAnswer run_plan_release(const std::string& root, const std::string& plan_id, int64_t version,
                                   const std::string& slot, const std::string& agent_id, const std::string& goal,
                                   const std::optional<std::string>& brief) {
  // Asked before anything runs; with no companion service running the answer is "unsupported" too.
  if (!cli_offers_cloud_plan_verb(capabilities(), "release")) return plan_release_error_text("unsupported");
  // The offers are read afresh from the command line, never from a cache.
  auto updates = run_ondrel_cli({"cloud", "plan", "updates", "--json", "--project-root", root}, home_dir_or_root(),
                                std::nullopt, kPlanCallLimit);
  if (!updates || !updates->success) return plan_release_error_text("not_offered");
  auto offer = find_release_offer(updates->stdout_bytes, plan_id, version, slot, agent_id);
  if (!offer) return plan_release_error_text("not_offered");
  // Compares byte for byte the text the person confirmed with the text on offer now. A missing
  // brief and an empty one are different here.
  if (offer->goal != goal || offer->brief != brief) return plan_release_error_text("digest_mismatch");
  if (!is_plan_text(goal, 16000) || (brief && !is_plan_text(*brief, 32000)))
    return plan_release_error_text("invalid_argument");
  // The brief is always a member of the request, as null when there is none.
  Json request = {{"release_id", offer->release_id}, {"version", version}, {"goal", goal}, {"brief", nullptr}};
  if (brief) request["brief"] = *brief;
  const std::string text = json::dump(request);
  // The limit applies to the encoded request. A goal of 16000 bytes and a brief of 32000 pass the
  // check above with 48000 together, but if they were all quotation marks, escaping would double
  // them to 96000 and the request would be refused.
  if (text.size() > 65536) return plan_release_error_text("invalid_argument");
  // Runs in the home folder, not in the root: the root only served to pick the offers, and the
  // release id names the version from here on.
  auto run = run_ondrel_cli({"cloud", "plan", "release", "--json"}, home_dir_or_root(), text, kPlanCallLimit);
  if (!run) return plan_release_error_text(tool_missing(run.error()) ? "not_installed" : "failed");
  return read_plan_release_answer(run->success, run->stdout_bytes);
}

}  // namespace

std::optional<PlanNotReleased> plan_release_refusal(const std::string& root, const std::string& plan_id,
                                                    int64_t version, const std::string& directive,
                                                    const std::string& agent_id) {
  // For plan_abcdefgh and version 3 the directive must begin with "plan_abcdefgh:3:", and what
  // follows is the slot, as in "plan_abcdefgh:3:all". A directive for another plan or version is
  // refused.
  const std::string head = plan_id + ":" + std::to_string(version) + ":";
  if (is_refused_root(root) || !is_valid_plan_id(plan_id) || version < 1 || !directive.starts_with(head))
    return plan_release_error_text("invalid_argument");
  const std::string slot = directive.substr(head.size());
  if (slot != "all" && !is_slot(slot)) return plan_release_error_text("invalid_argument");
  if (!valid_agent_id(agent_id)) return plan_release_error_text("invalid_argument");
  return std::nullopt;
}

PlanReleaseAnswer release_plan(const std::string& root, const std::string& plan_id, int64_t version,
                               const std::string& directive, const std::string& agent_id, const std::string& goal,
                               const std::optional<std::string>& brief) {
  // Finds the same slot as plan_release_refusal did, because an accepted slot has no colon. That
  // holds only for a directive that passed those checks, so they must come first.
  const std::string slot = directive.substr(directive.rfind(':') + 1);
  PlanReleaseAnswer answer = run_plan_release(root, plan_id, version, slot, agent_id, goal, brief);
  clear_plan_updates_cache();
  return answer;
}

PlanReleaseAnswer plan_release(const std::string& root, const std::string& plan_id, int64_t version,
                               const std::string& directive, const std::string& agent_id, const std::string& goal,
                               const std::optional<std::string>& brief) {
  // Goal and brief are not checked at this point; run_plan_release does that once it has the
  // offer.
  if (auto refused = plan_release_refusal(root, plan_id, version, directive, agent_id)) return *refused;
  return release_plan(root, plan_id, version, directive, agent_id, goal, brief);
}

}  // namespace ondrel

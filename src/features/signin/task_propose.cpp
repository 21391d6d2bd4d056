/*
 * Proposes a task to the team, signed with this computer's task proposal key where the service
 * offers that. propose_task_signed cleans the person's words, asks the service to prepare a
 * statement, checks that statement against those words, this folder, the clock and this computer's
 * instance, and only then signs and sends it. The statement comes from the service, so nothing in
 * it is signed merely because it was returned. Answers are turned into one JSON form with "ok",
 * and an answer that shows the team lacks the key clears the key's bound mark.
 */
#include "features/signin/task_propose.hpp"

#include <chrono>
#include <set>

#include "base/text.hpp"
#include "features/cloud/status_view.hpp"
#include "features/companion/client/launch_key.hpp"
#include "features/companion/client/message_view.hpp"
#include "features/team_chat/chat_routes.hpp"

namespace ondrel::signin {

namespace {

using device_keys::b64url_decode;
using device_keys::canonical_json;

constexpr std::string_view kNoAnswer = "Ondrel did not answer, so the task was not proposed. Propose it again.";
constexpr std::string_view kClock =
    "Ondrel set this task up with a time that is not now on this computer's clock, so nothing was signed and the "
    "task was not proposed. Check the computer's date and time, then propose it again.";

struct KnownReason {
  std::string_view reason, sentence;
};
constexpr std::string_view kKeyUnknown =
    "Your team does not know this computer's task proposal key yet, so the task was not proposed. Connect this "
    "computer again, then propose the task.";
constexpr std::string_view kNoLongerHeld =
    "Ondrel no longer holds this task, so it was not proposed. Propose it again.";
constexpr KnownReason kReasons[] = {
    {"ids_unexpected",
     "This computer's connection is from an older version; connect it again before proposing a task."},
    {"app_key_not_announced",
     "This version of Ondrel is too old to tell your team this computer's keys, so the task was not proposed. Update "
     "Ondrel, then connect again."},
    {"proposal_sent", "This task was just proposed. Look at the task list before you propose it again."},
    {"proposal_unknown", kNoLongerHeld},
    {"proposal_expired", kNoLongerHeld},
    {"proposal_other_project", "Ondrel set this task up for another folder, so it was not proposed. Propose it again."},
    {"task_key_missing", kKeyUnknown},
    {"signature_invalid", kKeyUnknown},
};

// A missing member, a member of another type and an object that is no object all give none, so
// callers can compare the result directly; two missing members do compare equal.
std::optional<std::string> text_member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(std::string(name));
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json propose_refusal(const ServiceAnswer& answer) {
  Json read = read_gateway_answer(answer.text, answer.ok);
  // The outer code is kept in the result even when a known reason replaces the sentence, so the
  // page still sees the service's code.
  std::string code = text_member(read, "code").value_or("refused");
  if (code == "app_only")
    return propose_error(
        "app_only",
        "Ondrel did not recognise this app, so the task was not proposed. Quit and reopen Ondrel Code, "
        "then propose it again.");
  // Parsed again from the raw text because the reason may sit at the top or inside "error", and
  // both places are searched.
  Json raw = Json::parse(text::trim(answer.text), nullptr, false);
  if (!raw.is_object()) return read;
  std::vector<std::string> values;
  auto add = [&](std::optional<std::string> v) {
    if (v) values.push_back(std::move(*v));
  };
  add(text_member(raw, "code"));
  if (auto e = raw.find("error"); e != raw.end() && e->is_object()) {
    add(text_member(*e, "code"));
    add(text_member(*e, "reason"));
    add(text_member(*e, "state"));
  }
  add(text_member(raw, "reason"));
  // The table's order decides, not the answer's: with "task_key_missing" at the top and
  // "ids_unexpected" inside "error", the sentence for "ids_unexpected" is given, as it stands
  // first in the table.
  for (const auto& known : kReasons)
    for (const auto& v : values)
      if (v == known.reason) {
        Json out = propose_error(code, known.sentence);
        out["reason"] = std::string(known.reason);
        return out;
      }
  return read;
}

Json read_propose_answer(const ServiceReply& reply, bool is_signed, const std::optional<std::string>& reason) {
  if (reply.kind == ServiceReply::Kind::None)
    return propose_error("not_offered",
                         "This version of Ondrel can't take a task signed by you, so the task was not proposed. Update "
                         "Ondrel, then propose it again.");
  // Used for the sending step, where a broken exchange leaves open whether the task arrived, so
  // the sentence warns against proposing it twice.
  if (reply.kind == ServiceReply::Kind::Failed)
    return propose_error("unknown",
                         "Ondrel did not confirm the task. It may have been proposed; look at the task list before you "
                         "propose it again.");
  Json read = read_gateway_answer(reply.answer.text, reply.answer.ok);
  if (read.value("ok", Json()) != Json(true)) return propose_refusal(reply.answer);
  Json out{{"ok", true}, {"doc", read.contains("doc") ? read["doc"] : Json(nullptr)}, {"signed", is_signed}};
  // On an unsigned success this tells why no signature was used; the caller also reads it to
  // decide about the bound mark.
  if (reason) out["reason"] = *reason;
  return out;
}

// Three minutes back and one minute ahead, ends included: at 1000 seconds, 820 to 1060 pass.
bool in_window(int64_t t, int64_t now) { return t >= now - 180 && t <= now + 60; }

// Rounds down for negative values too, where plain division rounds towards zero: -1 microsecond
// becomes second -1, not 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The size test refuses an origin that names a person but carries something more.
bool is_person_origin(const Json& v) { return v.is_object() && v.size() == 1 && v.value("kind", Json()) == "person"; }

// The statement's text is exactly the written one, trimmed: a padded text
// is not what the person wrote.
bool text_equals_trimmed(const Json& obj, std::string_view name, std::string_view written) {
  auto v = text_member(obj, name);
  // A blank text is refused even if the written one is blank too, so title and acceptance can't
  // both be missing and pass.
  return v && !text::trim(*v).empty() && *v == text::trim(written);
}

}  // namespace

std::string clean_text(std::string_view in, size_t n) {
  // The cut comes last, so the result can end in a space; the comparisons before signing trim it
  // again.
  return text::first_chars(text::trim(text::without_controls(in)), n);
}

Json propose_error(std::string_view code, std::string_view error) {
  return Json{{"ok", false}, {"code", std::string(code)}, {"error", std::string(error)}};
}

// Returns the refusal sentence, or none when the statement may go on. It covers what belongs to
// the place and moment of the request; sign_task_proposal covers the wording and the exact bytes.
std::optional<std::string> check_prepared_proposal(const Json& doc, std::string_view signing_input_b64,
                                                   const std::string& cwd, int64_t now) {
  const std::string refused(kNotTheOneYouWrote);
  // A missing folder is none and so differs from cwd, which refuses it as well.
  if (text_member(doc, "project_root") != cwd) return refused;
  auto input = b64url_decode(signing_input_b64);
  // The domain prefix ties the signature to this one use, so bytes meant for another purpose are
  // refused before they are parsed.
  if (!input || !input->starts_with(kProposeDomain)) return refused;
  Json st = Json::parse(input->substr(kProposeDomain.size()), nullptr, false);
  if (st.is_discarded()) return refused;
  auto vault = text_member(doc, "vault_id");
  // The document's vault is tested for presence first; without that, a vault missing from both
  // document and statement would compare as equal.
  if (!vault || vault->empty() || text_member(st, "vault_id") != vault) return refused;
  if (text_member(st, "session_ref") != "ondrel-code") return refused;
  auto signed_at = text_member(st, "signed_at");
  if (!signed_at) return refused;
  auto micros = parse_rfc3339_micros(*signed_at);
  if (!micros) return refused;
  // Has its own sentence because the person can put a wrong clock right. The time is the
  // service's, so a clock here that is four minutes fast already fails.
  if (!in_window(floor_div(*micros, 1'000'000), now)) return std::string(kClock);
  return std::nullopt;
}

std::expected<std::string, std::string> sign_task_proposal(const device_keys::DeviceKey& key,
                                                           std::string_view signing_input_b64,
                                                           std::string_view body_b64, const WrittenTask& task,
                                                           std::string_view instance_id) {
  auto refused = std::unexpected(std::string(kNotTheOneYouWrote));
  auto input = b64url_decode(signing_input_b64);
  if (!input || !input->starts_with(kProposeDomain)) return refused;
  std::string_view rest = std::string_view(*input).substr(kProposeDomain.size());
  Json st = Json::parse(rest, nullptr, false);
  // The bytes must be exactly the canonical form of what was parsed. A repeated member, extra
  // spaces or another member order would otherwise be signed although the checks below see only
  // the parsed values.
  if (!st.is_object() || canonical_json(st) != rest) return refused;
  static const std::set<std::string> allowed{"schema", "title",       "acceptance", "goal",        "role",
                                             "origin", "session_ref", "signed_at",  "instance_id", "vault_id"};
  // An unknown member refuses the whole statement, so a field added by the service must be added
  // here, with a check of its own, before it can be signed.
  for (const auto& [k, v] : st.items())
    if (!allowed.contains(k)) return refused;
  if (text_member(st, "schema") != "ondrel.cloud.task-propose/v1") return refused;
  if (!text_equals_trimmed(st, "title", task.title)) return refused;
  if (!text_equals_trimmed(st, "acceptance", task.acceptance)) return refused;
  const bool goal_written = !text::trim(task.goal).empty();
  auto goal = st.find("goal");
  // A goal the person wrote must be there word for word; one they did not write may be absent or
  // null, but even an empty string is refused.
  if (goal_written) {
    if (goal == st.end() || !goal->is_string() || goal->get<std::string>() != text::trim(task.goal)) return refused;
  } else if (goal != st.end() && !goal->is_null()) {
    return refused;
  }
  // The person never chose a role here, so a statement that sets one is not theirs.
  if (auto role = st.find("role"); role != st.end() && !role->is_null()) return refused;
  if (!st.contains("origin") || !is_person_origin(st["origin"])) return refused;
  if (!device_keys::has_nonblank_text(st, "session_ref") || !device_keys::has_nonblank_text(st, "signed_at"))
    return refused;
  // The instance must be well formed as well as equal, which binds the signature to this
  // computer's connection.
  if (!device_keys::is_uuid_text(instance_id) || text_member(st, "instance_id") != instance_id) return refused;
  auto vault = text_member(st, "vault_id");
  if (!vault || !device_keys::is_hex32(*vault)) return refused;
  // The body is the statement without its two binding members. Since the body is what gets sent,
  // it must match byte for byte; otherwise the signature would cover one task and the request
  // carry another.
  Json body = st;
  body.erase("instance_id");
  body.erase("vault_id");
  auto body_bytes = b64url_decode(body_b64);
  if (!body_bytes || *body_bytes != canonical_json(body)) return refused;
  // The signature covers the whole decoded input, domain prefix included, not the body alone.
  return device_keys::b64url_encode(key.sign(*input));
}

Json propose_task_signed(ProposeService& service, ProposeKeys& keys, const std::string& cwd, std::string_view title_in,
                         const std::optional<std::string>& goal_in, std::string_view acceptance_in) {
  // The cleaned texts are used both in the request and in the later comparison, so cleaning them
  // differently in one place would make signing fail.
  WrittenTask task{clean_text(title_in, 180), clean_text(goal_in.value_or(""), 2000), clean_text(acceptance_in, 2000)};
  // Wrapped in a lambda so that each early return still passes the bound mark check at the end.
  auto answer = [&]() -> Json {
    // Counted in characters, not bytes, after cleaning: four letters with spaces around them are
    // refused.
    if (device_keys::char_count(task.title) < 5 || task.acceptance.empty())
      return propose_error("invalid_argument", "A task needs a title (5 characters or more) and what counts as done.");
    Json request{{"project_root", cwd}, {"title", task.title}, {"acceptance", task.acceptance}};
    if (!task.goal.empty()) request["goal"] = task.goal;

    ServiceReply prepared = service.post_route("tasks.propose.prepare", request);
    if (prepared.kind == ServiceReply::Kind::None) return propose_error("not_offered", "");
    // The prepare step has not proposed anything yet, so this sentence can simply ask for another
    // try, unlike the one for the sending step.
    if (prepared.kind == ServiceReply::Kind::Failed) return propose_error("unknown", kNoAnswer);
    Json read = read_gateway_answer(prepared.answer.text, prepared.answer.ok);
    if (read.value("ok", Json()) != Json(true)) return propose_refusal(prepared.answer);
    // A document that is no object offers no signing: the proposal goes unsigned.
    auto found = read.find("doc");
    const Json doc = found != read.end() && found->is_object() ? *found : Json::object();

    // Without an offer to sign, the same request is sent unsigned and the document's reason goes
    // along into the answer.
    if (doc.value("signed", Json()) != Json(true))
      return read_propose_answer(service.post_route("tasks.propose", request), false,
                                 text_member(doc, "reason").value_or("not_offered"));

    auto input_b64 = text_member(doc, "signing_input_b64");
    auto body_b64 = text_member(doc, "body_b64");
    if (!input_b64 || !body_b64) return propose_error("unknown", kNoAnswer);
    auto raw_id = service.instance_id();
    // Brought to canonical form so that the same id in another spelling still compares equal.
    auto instance = raw_id ? device_keys::canonical_instance_id(*raw_id) : std::nullopt;
    if (!instance)
      return propose_error("not_connected",
                           "This computer isn't connected to your team, so the task was not proposed. Connect it, then "
                           "propose the task again.");
    // The document may leave its instance out, since the statement's own is compared before
    // signing. One that is given but can't be read becomes none and is refused as different.
    if (auto it = doc.find("instance_id"); it != doc.end() && it->is_string()) {
      auto theirs = device_keys::canonical_instance_id(it->get<std::string>());
      if (theirs != instance) return propose_error("signing_refused", kNotTheOneYouWrote);
    }
    // Runs before load_key, so a wrong folder, vault or time is refused without asking for the
    // key.
    if (auto why = check_prepared_proposal(doc, *input_b64, cwd, service.now_secs()))
      return propose_error("signing_refused", *why);
    auto key = keys.load_key();
    if (!key) return propose_error("no_key", key.error());
    const std::string key_id = key->key_id();
    // Stops before signing when the team expects another key, as the signature could not be
    // matched. The code returned here also leads to the bound mark being cleared below; an absent
    // or empty expected id skips the test.
    if (auto expected = text_member(doc, "key_id_expected"); expected && !expected->empty() && *expected != key_id)
      return propose_error("signature_invalid",
                           "Your team knows another task proposal key for this computer, so the task was not proposed. "
                           "Connect this computer again, then propose the task.");
    auto signature = sign_task_proposal(*key, *input_b64, *body_b64, task, *instance);
    if (!signature) return propose_error("signing_refused", signature.error());
    // Noted once the signature exists and before it is sent, so the note does not show that the
    // team accepted the task.
    keys.note_signed(key_id);
    Json signed_request{
        {"project_root", cwd}, {"body_b64", *body_b64}, {"task_signature", *signature}, {"key_id", key_id}};
    return read_propose_answer(service.post_route("tasks.propose", signed_request), true, std::nullopt);
  }();
  // The reason counts before the code: code "refused" with reason "task_key_missing" clears the
  // mark, while code "signature_invalid" with reason "ids_unexpected" does not. An unsigned
  // success with reason "no_task_key" clears it too.
  std::string why = text_member(answer, "reason").value_or(text_member(answer, "code").value_or(""));
  if (why == "signature_invalid" || why == "task_key_missing" || why == "no_task_key") keys.forget_binding();
  return answer;
}

ServiceReply CompanionProposeService::post_route(std::string_view route_kind, const Json& body) {
  Headers extra;
  // Without a launch key the header is left out and the request still goes; an "app_only" answer
  // is then worded by propose_refusal.
  if (auto k = launch_key()) extra.emplace_back("x-ondrel-app-key", *k);
  // The service was there when asked: a socket that now takes no connection
  // is a broken exchange, not an older service.
  return service_post_kind(route_kind, body, extra, kPostReadLimit, Unreachable::Failed);
}

std::optional<std::string> CompanionProposeService::instance_id() {
  Json status = cloud_status_view(std::nullopt, false);
  if (!status.is_object()) return std::nullopt;
  return text_member(status, "instance_id");
}

int64_t CompanionProposeService::now_secs() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of a negative time.
  return s < 0 ? 0 : s;
}

std::expected<device_keys::DeviceKey, std::string> KeyringProposeKeys::load_key() {
  return device_keys::ensure_task_proposal_key();
}
void KeyringProposeKeys::note_signed(std::string_view key_id) {
  device_keys::note_task_proposal_key_signed(device_keys::default_context().data_dir, key_id);
}
void KeyringProposeKeys::forget_binding() { device_keys::unmark_key_bound_of(1); }

}  // namespace ondrel::signin

/*
 * Answers who is on the team from one cached answer, or asks the service's route and, if that
 * gives no answer, the command line. Both replies go through members_answer_record, which checks
 * the envelope and reduces each entry to a few cleaned fields. The cache belongs to one account
 * generation: the generation is read before and after a fetch, and an answer that straddles a
 * change is thrown away. Its lock is not held while fetching, so two callers may fetch at the same
 * time.
 */
#include "features/members/members.hpp"

#include <chrono>
#include <mutex>

#include "base/one_line.hpp"
#include "base/places.hpp"
#include "base/text.hpp"
#include "features/access/cloud_answers.hpp"
#include "features/cloud/account_scope.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/routes.hpp"
#include "features/companion/client/runners.hpp"
#include "features/companion/client/service.hpp"

namespace ondrel {

namespace {

using Clock = std::chrono::steady_clock;
// Passed separately to the route call and the command-line run; the two do not share one budget.
constexpr auto kMembersLimit = std::chrono::seconds(25);

// The other fields mean something only while answer is set. failures counts the answers in a row
// that were not ok.
struct MembersCache {
  std::optional<MembersAnswer> answer;
  Clock::time_point at;
  uint64_t generation = 0;
  uint32_t failures = 0;
};
std::mutex g_mu;
MembersCache g_cache;

void drop_ended_members(uint64_t ended) {
  std::lock_guard lk(g_mu);
  // An answer already stored for a newer generation stays.
  if (g_cache.answer && g_cache.generation == ended) g_cache = {};
}

// Unavailable is a settled answer (ok true), failure a try that went wrong (ok false);
// members_cache_ttl treats them differently. A none passed here becomes a code that is present but
// null, whereas a full list has no code at all.
MembersAnswer unavailable(std::optional<std::string> code) { return {true, false, std::move(code), {}, {}}; }
MembersAnswer failure(const char* code) { return {false, false, std::string(code), {}, {}}; }

// Control characters removed, trimmed, the first 120 characters; none when
// nothing is left.
std::optional<std::string> clean(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  std::string kept;
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t c = text::next_code_point(s, i);
    if (!text::is_control(c)) kept.append(s.substr(start, i - start));
  }
  // Trimming comes after the control characters are gone and before the cut, so outer spaces do
  // not use up the limit.
  std::string out = text::first_chars(text::trim(kept), kMemberTextMax);
  if (out.empty()) return std::nullopt;
  return out;
}

// A missing key or a non-object yields a shared null, so lookups can be chained without checks.
// The result refers into obj, which has to outlive it.
const Json& field(const Json& obj, const char* key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// Accepts both shapes: the person's fields under "user", or directly in the entry.
const Json& user_of(const Json& entry) {
  const Json& user = field(entry, "user");
  return user.is_object() ? user : entry;
}

// The order decides: "unauthorized" with reason "upgrade_required" gives "upgrade_required", not
// "not_connected". Codes without a rule pass through unchanged.
std::string mapped_code(const std::string& code, const std::string& reason) {
  if (code == "forbidden" && reason == "step_up_required") return "step_up_required";
  if (reason == "upgrade_required") return "upgrade_required";
  if (code == "unauthorized" || code == "lease_expired" || code == "instance_revoked") return "not_connected";
  if (code == "upgrade_required") return "upgrade_required";
  if (reason == "members_read_instance") return "rate_limited";
  return code;
}

MembersAnswer fetch_members() {
  auto handle = connect_service(false);
  if (!handle || !handle->capabilities.is_object() || handle->capabilities.empty()) return unavailable("no_service");
  GetOutcome got = service_get("cloud.members.list", std::nullopt, {}, kMembersLimit);
  // A refusal from the route is an answer too, so it does not lead to the command line.
  if (got.kind == GetOutcome::Kind::Answered) return members_answer_record(got.answer.text);
  if (capability_offers_cli(handle->capabilities, "cloud.members", "list")) {
    auto run = run_ondrel_cli({"cloud", "members", "list", "--json"}, home_dir_or_root(), std::nullopt, kMembersLimit);
    if (!run) return failure("cli_failed");
    // The exit status is not looked at here; a refusal is recognised from the printed JSON.
    return members_answer_record(text::utf8_lossy(run->stdout_bytes));
  }
  return unavailable(std::nullopt);
}

}  // namespace

uint64_t members_cache_ttl(const MembersAnswer& answer, uint32_t failures) {
  if (answer.ok) return answer.available ? 30 : 600;
  // Waits double with each failure: 60, 120, 240, 480, then 600 seconds at most. The clamp to 1..8
  // keeps the shift in range and treats zero failures as one.
  uint32_t n = std::min<uint32_t>(std::max<uint32_t>(failures, 1), 8);
  return std::min<uint64_t>(60ull << (n - 1), 600);
}

std::optional<TeamMember> member_record(const Json& entry, size_t index, std::optional<size_t> own_index) {
  const Json& user = user_of(entry);
  auto id = clean(field(user, "id"));
  if (!id) id = clean(field(entry, "user_id"));
  if (!id) return std::nullopt;
  bool you = own_index && *own_index == index;
  // Only the own entry gets an address, so the name's fallback below cannot reveal anyone else's;
  // others without a name have none.
  std::optional<std::string> email = you ? clean(field(user, "email")) : std::nullopt;
  auto name = clean(field(user, "name"));
  TeamMember out{*id, name ? name : email, you, email, clean(field(entry, "role")), std::nullopt};
  const Json& inst = field(entry, "instances_connected");
  // A negative, fractional or non-numeric count is left out rather than converted.
  if (inst.is_number_unsigned() || (inst.is_number_integer() && inst.get<int64_t>() >= 0))
    out.instances_connected = inst.get<uint64_t>();
  return out;
}

std::optional<Json> member_entry(const Json& entry, size_t index, std::optional<size_t> own_index) {
  auto m = member_record(entry, index, own_index);
  if (!m) return std::nullopt;
  return write_record(*m);
}

MembersAnswer members_answer_record(std::string_view text_in) {
  auto doc = json_object_in_output(text_in);
  if (!doc || field(*doc, "contract") != Json(kLocalReadContract)) return unavailable(std::nullopt);
  // Checked before kind and list, so a refusal is reported as such; ok false with available true
  // says the service was there but declined.
  if (auto err = cli_error_from_answer(*doc)) {
    std::string reason;
    const Json& e = field(*doc, "error");
    if (field(e, "reason").is_string()) reason = field(e, "reason").get<std::string>();
    return {false, true, mapped_code(err->code, reason), clip_one_line(err->message, 240), {}};
  }
  const Json& kind = field(*doc, "kind");
  if (kind.is_string() && kind != "cloud.members.list" && kind != "cloud.members") return unavailable(std::nullopt);
  if (field(*doc, "available") == Json(false)) return unavailable(std::nullopt);
  // "items" wins whenever it is present, even if it is no array; "members" is then not tried.
  const Json& list = doc->contains("items") ? (*doc)["items"] : field(*doc, "members");
  if (!list.is_array()) return unavailable(std::nullopt);
  // The person's own entry is the one element that carries an e-mail
  // address; with none or several, nobody is marked and no address leaves.
  std::optional<size_t> own;
  size_t with_email = 0;
  // Runs over the whole list, also past kMembersMax, so a second address further down still stops
  // anyone being marked.
  for (size_t i = 0; i < list.size(); ++i) {
    const Json& email = field(user_of(list[i]), "email");
    if (email.is_string() && !text::trim(email.get<std::string>()).empty()) {
      ++with_email;
      own = i;
    }
  }
  if (with_email != 1) own.reset();
  MembersAnswer out{true, true, std::nullopt, std::nullopt, {}};
  // i is the position in the raw list, as own is; entries dropped for want of an id do not shift
  // the match.
  for (size_t i = 0; i < list.size() && out.members.size() < kMembersMax; ++i)
    if (auto m = member_record(list[i], i, own)) out.members.push_back(std::move(*m));
  return out;
}

Json read_members_answer(std::string_view text) { return write_record(members_answer_record(text)); }

MembersAnswer members_list_record() {
  // The static makes the hook register once, on the first call.
  static const bool hooked = (on_account_change(AccountCache::members, &drop_ended_members), true);
  (void)hooked;
  uint32_t failures = 0;
  {
    std::lock_guard lk(g_mu);
    uint64_t now_gen = account_generation();
    if (g_cache.answer && g_cache.generation == now_gen) {
      auto age = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - g_cache.at).count();
      if (static_cast<uint64_t>(age) < members_cache_ttl(*g_cache.answer, g_cache.failures)) return *g_cache.answer;
      // An expired answer still hands on its failure count, so the waits keep growing; another
      // account starts from zero.
      failures = g_cache.failures;
    }
  }
  uint64_t gen = account_generation();
  MembersAnswer answer = fetch_members();
  if (account_generation() != gen) {
    // Read while the account changed: nothing of it may be shown.
    gen = account_generation();
    answer = fetch_members();
    if (account_generation() != gen) return {false, false, std::string("account_changed"), {}, {}};
  }
  // Any ok answer resets the count; the count stops at its maximum instead of wrapping to zero.
  uint32_t new_failures = answer.ok ? 0 : (failures == UINT32_MAX ? failures : failures + 1);
  std::lock_guard lk(g_mu);
  if (account_generation() == gen) g_cache = {answer, Clock::now(), gen, new_failures};
  return answer;
}

Json members_list() { return write_record(members_list_record()); }

void reset_members_cache_for_tests() {
  std::lock_guard lk(g_mu);
  g_cache = {};
}

}  // namespace ondrel

/*
 * Reads the account's cloud usage, reduces it to a checked JSON record and turns that into one of
 * three typed answers. cloud_usage_read asks the companion's service first and falls back to its
 * command line; both texts go through parse_cloud_usage, where an unexpected value becomes null,
 * is left out or makes the whole answer "unavailable". cached_cloud_usage adds the account check:
 * it stores a record only when the account generation was the same before and after the read.
 */
#include "features/access/usage_state.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "base/places.hpp"
#include "base/text.hpp"
#include "features/access/cloud_answers.hpp"
#include "features/access/json_cache_slot.hpp"
#include "features/cloud/account_scope.hpp"
#include "features/companion/client/local_read.hpp"
#include "features/companion/client/program.hpp"
#include "features/companion/client/routes.hpp"
#include "features/companion/client/runners.hpp"

// The team's cloud hosts a top-up link may point at; set by the build of a
// deployment.
#ifndef ONDREL_CLOUD_WEB_HOST
#define ONDREL_CLOUD_WEB_HOST "ondrel.dev"
#endif
#ifndef ONDREL_CLOUD_API_HOST
// Compared with a lower-cased host, so a build has to give this name in lower case, without scheme
// or port.
#define ONDREL_CLOUD_API_HOST "cloud.ondrel.dev"
#endif
#ifndef ONDREL_CLOUD_STAGING_HOST
#define ONDREL_CLOUD_STAGING_HOST "staging.cloud.ondrel.dev"
#endif

namespace ondrel {

namespace {

// The rows of the answer come out in this order, and a quota under another name is passed over.
constexpr std::array<const char*, 7> kResources = {"registered_instances",   "connected_instances", "private_vaults",
                                                   "storage_bytes",          "transfer_bytes",      "bus_messages",
                                                   "model_credit_usd_micros"};

// The read itself worked, hence "ok" true; a failed read is built in cloud_usage_read with "ok"
// false. The code is null when no particular reason is known.
Json unavailable(Json code) {
  return Json{{"ok", true}, {"available", false}, {"code", std::move(code)}, {"quotas", Json::array()}};
}

// The pointer leads into o and is good only while o lives unchanged. A key that holds JSON null
// still gives a pointer, not nullptr.
const Json* member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

bool is_text(const Json* v, std::string_view want) { return v && v->is_string() && v->get<std::string>() == want; }

// Both powers of two are exact as doubles, while the largest 64-bit integers are not. The caps
// therefore compare against these before the cast, which is undefined for a value out of range.
constexpr double kTwo64 = 18446744073709551616.0;
constexpr double kTwo63 = 9223372036854775808.0;

// A count of 0 or more: integers as they are (negative: 0), other numbers
// rounded half away from zero and capped; a negative fraction gives none.
std::optional<uint64_t> count_of(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // The unsigned test has to come first, because is_number_integer is true for unsigned numbers
  // too. Here -3 gives 0, while the float -0.5 gives none.
  if (v->is_number_integer()) return v->get<int64_t>() < 0 ? 0 : static_cast<uint64_t>(v->get<int64_t>());
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::isnan(d) || d < 0) return std::nullopt;
    d = std::round(d);
    // Positive infinity ends here too and gives the maximum.
    if (d >= kTwo64) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

std::optional<int64_t> signed_rounded(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    // Larger values are capped rather than refused, so a huge balance stays a huge balance and
    // does not wrap to a negative one.
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    d = std::round(d);
    if (d >= kTwo63) return std::numeric_limits<int64_t>::max();
    if (d <= -kTwo63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> finite(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<std::string> trimmed_text(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string t(text::trim(v->get<std::string>()));
  if (t.empty()) return std::nullopt;
  return t;
}

Json quota_row(const char* name, const Json& entry) {
  auto limit = count_of(member(entry, "limit"));
  auto used = count_of(member(entry, "used"));
  // Both numbers are required; an entry without one of them gives null, and parse_cloud_usage
  // leaves the row out.
  if (!limit || !used) return nullptr;
  // With a limit of 0 the comparison below would call the credit "full" even when nothing was
  // used. Other resources keep their row at a limit of 0.
  if (std::string_view(name) == "model_credit_usd_micros" && *limit == 0) return nullptr;
  std::string state;
  // A known state from the service wins over the one worked out from the numbers.
  if (auto s = trimmed_text(member(entry, "state")); s && (*s == "ok" || *s == "warn" || *s == "full")) {
    state = *s;
  } else if (*used >= *limit) {
    state = "full";
  } else {
    // "warn" starts at 80 percent, tested without division as used * 5 >= limit * 4. For a limit
    // of 100, 80 used gives 400 >= 400 and "warn", 79 used gives 395 and "ok". The 128-bit type
    // keeps the products from wrapping.
    unsigned __int128 five_used = static_cast<unsigned __int128>(*used) * 5;
    unsigned __int128 four_limit = static_cast<unsigned __int128>(*limit) * 4;
    const unsigned __int128 max = std::numeric_limits<uint64_t>::max();
    if (four_limit > max) four_limit = max;
    state = five_used >= four_limit ? "warn" : "ok";
  }
  Json reset = nullptr;
  if (auto r = trimmed_text(member(entry, "reset_at"))) reset = *r;
  // A step outside the known five becomes null, so readers of the record need not expect others.
  Json next = nullptr;
  if (auto n = trimmed_text(member(entry, "next_step")))
    if (*n == "top_up" || *n == "contact" || *n == "subscribe" || *n == "add_seats" || *n == "upgrade_team") next = *n;
  return Json{{"resource", name},  {"limit", *limit}, {"used", *used},
              {"reset_at", reset}, {"state", state},  {"next_step", next}};
}

Json credit_record(const Json& c) {
  if (!c.is_object()) return nullptr;
  auto left = signed_rounded(member(c, "left_usd_micros"));
  const Json* state = member(c, "state");
  // The amount left and a known state are the minimum; without them there is no credit record,
  // whereas each later member is just left out when it does not fit.
  if (!left || !(is_text(state, "ok") || is_text(state, "soft") || is_text(state, "hard"))) return nullptr;
  Json out{{"left_usd_micros", *left}, {"state", *state}};
  if (auto h = finite(member(c, "left_agent_hours"))) out["left_agent_hours"] = *h;
  if (const Json* r = member(c, "reset_at"); r && r->is_string()) out["reset_at"] = *r;
  if (const Json* l = member(c, "limit_usd_micros"); l && l->is_number_integer()) {
    // A limit above the signed 64-bit maximum is left out, not capped as the amount left is.
    if (!l->is_number_unsigned() || l->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      out["limit_usd_micros"] = l->is_number_unsigned() ? static_cast<int64_t>(l->get<uint64_t>()) : l->get<int64_t>();
  }
  if (auto h = finite(member(c, "limit_agent_hours"))) out["limit_agent_hours"] = *h;
  // Only whole numbers from 0 to the signed 64-bit maximum are taken over; negative ones and
  // fractions are left out.
  for (const char* k : {"allowance_usd_micros", "topup_available_usd_micros"}) {
    const Json* v = member(c, k);
    if (!v || !v->is_number_integer()) continue;
    if (v->is_number_unsigned()) {
      if (v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) out[k] = v->get<uint64_t>();
    } else if (v->get<int64_t>() >= 0) {
      out[k] = static_cast<uint64_t>(v->get<int64_t>());
    }
  }
  if (const Json* p = member(c, "used_pct"); p && p->is_number_integer()) {
    // Held within 0 to 100: 130 becomes 100 and -5 becomes 0.
    if (p->is_number_unsigned()) out["used_pct"] = std::min<uint64_t>(p->get<uint64_t>(), 100);
    else out["used_pct"] = static_cast<uint64_t>(std::clamp<int64_t>(p->get<int64_t>(), 0, 100));
  }
  if (const Json* u = member(c, "top_up_url"); u && u->is_string()) {
    std::string t(text::trim(u->get<std::string>()));
    if (is_top_up_link(t)) out["top_up_url"] = t;
  }
  return out;
}

}  // namespace

bool is_top_up_link(std::string_view t) {
  // Some URL readers take a backslash for a slash and would see another host than the one compared
  // below.
  if (!t.starts_with("https://") || t.size() > 2048 || has_unicode_space(t) || t.find('\\') != std::string_view::npos)
    return false;
  std::string_view rest = t.substr(8);
  // The host runs up to the first "/", "?" or "#". A port or a user name before "@" therefore
  // stays part of it and fails the exact comparison, while capital letters make no difference.
  std::string host = text::ascii_lower(rest.substr(0, rest.find_first_of("/?#")));
  return host == ONDREL_CLOUD_WEB_HOST || host == ONDREL_CLOUD_API_HOST || host == ONDREL_CLOUD_STAGING_HOST;
}

Json parse_cloud_usage(std::string_view text) {
  auto doc = json_object_in_output(text);
  if (!doc) return unavailable(nullptr);
  if (!is_text(member(*doc, "contract"), "local-read/1")) return unavailable(nullptr);
  // Looked for before the kind is tested, so that the code of an error answer reaches the caller
  // instead of null.
  if (auto err = cli_error_from_answer(*doc)) return unavailable(err->code);
  if (!is_text(member(*doc, "kind"), "cloud.usage")) return unavailable(nullptr);
  if (const Json* a = member(*doc, "available"); a && *a == Json(false)) return unavailable(nullptr);
  // Without a features list the answer is read on; a list that lacks "usage" is what gives
  // "not_offered".
  if (const Json* f = member(*doc, "features"); f && f->is_array()) {
    bool usage = false;
    for (const auto& e : *f) usage = usage || e == Json("usage");
    if (!usage) return unavailable("not_offered");
  }
  const Json* container = nullptr;
  // The quotas may stand at the top level or inside "usage"; the top level wins when it has them.
  // All later fields are read from the same container.
  if (member(*doc, "quotas")) container = &*doc;
  else if (const Json* u = member(*doc, "usage"); u && u->is_object()) container = u;
  if (!container) return unavailable(nullptr);
  // A missing schema is accepted, another schema name is not.
  if (const Json* s = member(*container, "schema"); s && s->is_string() && *s != Json("ondrel.cloud.usage/v1"))
    return unavailable(nullptr);
  const Json* quotas = member(*container, "quotas");
  if (!quotas || !quotas->is_object()) return unavailable(nullptr);

  Json plan = nullptr;
  if (const Json* p = member(*container, "plan"); p && p->is_string()) {
    const std::string v = p->get<std::string>();
    if (v == "team" || v == "locked" || v == "personal" || v == "enterprise") plan = v;
  }
  // A locked plan implies read-only, but an explicit boolean from the service overrides it either
  // way.
  bool read_only = plan == Json("locked");
  if (const Json* r = member(*container, "read_only"); r && r->is_boolean()) read_only = r->get<bool>();

  Json rows = Json::array();
  for (const char* name : kResources)
    if (const Json* entry = member(*quotas, name))
      if (Json row = quota_row(name, *entry); !row.is_null()) rows.push_back(std::move(row));
  // An answer without one usable row counts as unavailable, even if a plan or credit could be
  // read.
  if (rows.empty()) return unavailable(nullptr);

  Json credit = nullptr;
  if (const Json* c = member(*container, "model_credit")) credit = credit_record(*c);
  Json gateway = nullptr;
  if (const Json* g = member(*container, "gateway_base_url"); g && g->is_string()) {
    std::string t(text::trim(g->get<std::string>()));
    if (is_plain_https_link(t)) gateway = t;
  }
  return Json{{"ok", true},
              {"available", true},
              {"plan", plan},
              {"read_only", read_only},
              {"quotas", std::move(rows)},
              {"model_credit", std::move(credit)},
              {"gateway_base_url", std::move(gateway)}};
}

Json cloud_usage_read() {
  GetOutcome got = service_get("cloud.usage", std::nullopt, {}, std::chrono::seconds(25));
  if (got.kind == GetOutcome::Kind::Answered) return parse_cloud_usage(got.answer.text);
  // A refusal that carries a body is parsed like an answer, so its error code is kept. One with an
  // empty body goes on to the command line.
  if (got.kind == GetOutcome::Kind::Refused && !got.body.empty()) return parse_cloud_usage(got.body);
  // Without the tool the login shell would only say that it has no such
  // command; that is a failed read, not an answer.
  std::expected<CliOutput, std::string> run = std::unexpected(std::string(kToolNotInstalled));
  // The account's usage belongs to no project: the tool runs with the home
  // folder as its project root.
  if (locate_ondrel_program()) run = run_ondrel_shell_line_at_root("ondrel cloud usage --json", home_dir_or_root());
  if (!run) return Json{{"ok", false}, {"available", false}, {"error", run.error()}, {"quotas", Json::array()}};
  return parse_cloud_usage(run->stdout_bytes);
}

namespace {

JsonCacheSlot g_usage_slot;

void drop_usage_of(uint64_t ended) { g_usage_slot.clear_for(ended); }

}  // namespace

// Reads the generation before and after the call; if it moved, the record may belong to the
// earlier account and is thrown away. One more try is made under the new generation. If that moves
// too, the caller gets an "account changed" answer marked as not cacheable.
WatchedUsage read_usage_watched(Json (*read)()) {
  uint64_t g = account_generation();
  Json record = read();
  if (account_generation() == g) return {std::move(record), true, g};
  g = account_generation();
  record = read();
  if (account_generation() == g) return {std::move(record), true, g};
  Json changed = account_changed_answer(Json::object());
  changed["quotas"] = Json::array();
  return {std::move(changed), false, g};
}

Json cached_cloud_usage(bool force) {
  on_account_change(AccountCache::usage, drop_usage_of);
  // A forced call skips the kept record but still stores what it reads.
  if (!force)
    if (auto hit = g_usage_slot.read()) return *hit;
  WatchedUsage w = read_usage_watched(cloud_usage_read);
  // Failed reads have "ok" false and are not kept, so the next call tries again; "unavailable"
  // answers have "ok" true and are kept.
  if (w.cacheable && w.record.is_object() && w.record.value("ok", Json()) == Json(true))
    g_usage_slot.store(w.generation, w.record);
  return std::move(w.record);
}

UsageAnswer usage_answer_of(const Json& record) {
  // The type comes in as an argument because a templated lambda cannot be called as as<T>(record).
  // A record that does not fit T becomes UsageNotRead with the reason.
  auto as = [&]<class T>(std::type_identity<T>) -> UsageAnswer {
    auto read = read_record<T>(record);
    if (!read) return UsageNotRead{{}, {}, std::nullopt, "The usage record did not read: " + read.error(), {}};
    return std::move(*read);
  };
  // Tested before "available", because a failed read also says "available" false and would
  // otherwise pass for UsageUnavailable.
  if (!record.is_object() || record.value("ok", Json()) != Json(true)) return as(std::type_identity<UsageNotRead>{});
  if (record.value("available", Json()) == Json(true)) return as(std::type_identity<PlanUsage>{});
  return as(std::type_identity<UsageUnavailable>{});
}

UsageAnswer cloud_usage_answer(bool force) { return usage_answer_of(cached_cloud_usage(force)); }

void clear_usage_cache() { g_usage_slot.clear(); }

}  // namespace ondrel

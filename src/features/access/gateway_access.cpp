/*
 * Decides whether a new session can use the gateway and turns that access into environment
 * variables. The decision goes from cheap evidence to costly: plan usage and the refusal file
 * first, then the key in the gateway slot, and last a request to the companion tool. Each refusal
 * found on the way is recorded in the slot, where the session decision later reads the reason. The
 * status for the interface is worked out separately from usage and the refusal file and leaves the
 * slot alone.
 */
#include "features/access/gateway_access.hpp"

#include <limits>

#include "base/text.hpp"
#include "features/access/cloud_answers.hpp"
#include "features/access/usage_state.hpp"
#include "features/cloud/account_scope.hpp"

namespace ondrel {

namespace {

// Subtracts but stops at the ends of the range, because signed overflow is undefined behaviour and
// an expiry may be any 64-bit value.
int64_t saturating_sub(int64_t a, int64_t b) {
  if (b > 0 && a < std::numeric_limits<int64_t>::min() + b) return std::numeric_limits<int64_t>::min();
  if (b < 0 && a > std::numeric_limits<int64_t>::max() + b) return std::numeric_limits<int64_t>::max();
  return a - b;
}

}  // namespace

GatewayEnv gateway_env(const GatewayAccess& access, int64_t now_us) {
  int64_t ttl_ms = 3'480'000;
  if (access.expires_at_us) {
    int64_t m = saturating_sub(saturating_sub(*access.expires_at_us, 120'000'000), now_us);
    // m is in microseconds and the result in milliseconds. A key with 10 minutes left gives m =
    // 480,000,000 and so 480,000 ms; one with 2.5 minutes left gives m = 30,000,000, which is
    // raised to 60,000 ms.
    ttl_ms = m < 60'000'000 ? 60'000 : std::min<int64_t>(m / 1000, 3'600'000);
  }
  return {{"ANTHROPIC_BASE_URL", access.base_url},
          {"ANTHROPIC_AUTH_TOKEN", ""},
          {"ANTHROPIC_API_KEY", ""},
          {"CLAUDE_CODE_API_KEY_HELPER_TTL_MS", std::to_string(ttl_ms)}};
}

namespace {

// The pointer leads into usage, so the record must outlive it. Null stands for a record, credit
// object or member that is missing, and callers treat these alike.
const Json* credit_member(const Json& usage, const char* key) {
  if (!usage.is_object()) return nullptr;
  auto c = usage.find("model_credit");
  if (c == usage.end() || !c->is_object()) return nullptr;
  auto it = c->find(key);
  return it == c->end() ? nullptr : &*it;
}

// The plan has no model credit: a limit of 0 dollars and no agent hours.
bool no_credit(const Json& usage) {
  const Json* limit = credit_member(usage, "limit_usd_micros");
  // A missing or non-integer limit is not taken as "no credit"; only an explicit 0 is. With a
  // limit of 0, agent hours of 2.5 still count as credit, while absent hours do not.
  if (!limit || !limit->is_number_integer() || limit->get<int64_t>() != 0) return false;
  const Json* hours = credit_member(usage, "limit_agent_hours");
  return !hours || !hours->is_number() || hours->get<double>() == 0;
}

bool usage_ok(const Json& usage) { return usage.is_object() && usage.value("ok", Json()) == Json(true); }

std::optional<GatewayAccess> access_from_key(const GatewayKey& key) {
  return GatewayAccess{key.base_url, key.expires_at_us};
}

std::optional<GatewayAccess> decide() {
  // Usage is read before the refusal file, so a refusal file removed while this read runs, as an
  // account change does, no longer blocks the session.
  const Json usage = cached_cloud_usage(true);
  if (auto refusal = read_refusal_file()) {
    record_gateway_state(refusal);
    return std::nullopt;
  }
  if (usage_ok(usage) && no_credit(usage)) {
    record_gateway_state("no_credit");
    return std::nullopt;
  }
  // "hard" is the usage record's word; it is recorded as "stopped", the state that makes
  // claude_gateway_decision refuse to start the session.
  if (const Json* state = credit_member(usage, "state"); usage_ok(usage) && state && *state == Json("hard")) {
    record_gateway_state("stopped");
    return std::nullopt;
  }
  // A base address in the usage record settles the matter without a key request. Recording no
  // state clears an earlier reason, and the unknown expiry makes gateway_env use its default
  // lifetime. An address that fails the link check falls through to the slot's key.
  if (usage_ok(usage) && usage.contains("gateway_base_url") && usage["gateway_base_url"].is_string()) {
    std::string url(text::trim(usage["gateway_base_url"].get<std::string>()));
    if (is_plain_https_link(url)) {
      record_gateway_state(std::nullopt);
      return GatewayAccess{url, std::nullopt};
    }
  }
  if (auto key = cached_gateway_key(wall_clock_us())) return access_from_key(*key);

  const int64_t now_us = wall_clock_us();
  // The generation must be read before the request, which can take many seconds. Read afterwards,
  // it would match the new account and the old account's answer would be stored under it.
  const uint64_t asked_under = account_generation();
  ParsedGatewayAnswer fresh{gateway_failed_answer(), {}};
  if (auto out = run_gateway_key_request()) fresh = parse_gateway_key_answer(*out, now_us);
  // The refusal file is touched only when the answer was stored, so a refusal meant for an ended
  // account does not hold back the next one.
  if (store_fresh_gateway_answer(asked_under, fresh, now_us))
    if (auto path = gateway_refusal_path()) write_refusal_file(*path, fresh.answer, now_us);
  // The key is taken back from the slot, not from fresh, with a new clock reading. This also finds
  // an older key that was kept because the request failed.
  if (auto key = cached_gateway_key(wall_clock_us())) return access_from_key(*key);
  return std::nullopt;
}

}  // namespace

std::optional<GatewayAccess> gateway_state_read() {
  auto access = decide();
  // Access was found, so a leftover refusal file, such as an expired one, is removed.
  if (access)
    if (auto path = gateway_refusal_path()) remove_file_quietly(*path);
  return access;
}

GatewayStatus gateway_status(bool force) {
  const Json usage = cached_cloud_usage(force);
  const auto refusal = read_refusal_file();
  if (!usage_ok(usage)) return GatewayStatus{};
  if (no_credit(usage)) return GatewayStatus{true, false};
  const Json* state = credit_member(usage, "state");
  // Usage that is ok but names no credit state is shown as unavailable, without a reason.
  if (!state || !state->is_string()) return GatewayStatus{true, false};
  if (*state == Json("hard")) return GatewayStatus{true, true, "stopped", "top_up"};
  if (!refusal) return GatewayStatus{true, true, "ready"};
  // Of the refusals, only "not_configured" makes the gateway unavailable; "forbidden" and
  // "too_many_keys" stay available with their state shown.
  if (*refusal == "not_configured") return GatewayStatus{true, false, "not_configured"};
  return GatewayStatus{true, true, *refusal};
}

Json gateway_state_summary(bool force) { return write_record(gateway_status(force)); }

}  // namespace ondrel

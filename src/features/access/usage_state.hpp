// The plan usage record: what the team's plan allows and what is used of it,
// read from the companion service (else its command line), checked and
// normalised into one JSON object that never reports a failure as data; and
// the minute-long cache of the last good record for the connected account.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

// One resource of the plan: its limit, what is used, "ok", "warn" or "full",
// and the reset time and next step when the service gave usable ones.
struct QuotaRow {
  std::string resource;
  uint64_t limit = 0;
  uint64_t used = 0;
  std::optional<std::string> reset_at;
  std::string state;
  std::optional<std::string> next_step;

  static constexpr std::string_view record_name = "QuotaRow";
  static constexpr std::size_t array_min = 6;
  static constexpr auto fields() {
    using M = QuotaRow;
    return std::tuple{required("resource", &M::resource), required("limit", &M::limit),
                      required("used", &M::used),         required("reset_at", &M::reset_at),
                      required("state", &M::state),       required("next_step", &M::next_step)};
  }
};

// The model credit of the plan; the figures the service left out or sent
// unusable are left out.
struct UsageCredit {
  int64_t left_usd_micros = 0;
  std::string state;  // "ok", "soft" or "hard"
  std::optional<double> left_agent_hours;
  std::optional<std::string> reset_at;
  std::optional<int64_t> limit_usd_micros;
  std::optional<double> limit_agent_hours;
  std::optional<uint64_t> allowance_usd_micros;
  std::optional<uint64_t> topup_available_usd_micros;
  std::optional<uint64_t> used_pct;
  std::optional<std::string> top_up_url;

  static constexpr std::string_view record_name = "UsageCredit";
  static constexpr std::size_t array_min = 2;
  static constexpr auto fields() {
    using M = UsageCredit;
    constexpr Omit none = Omit::when_none;
    return std::tuple{required("left_usd_micros", &M::left_usd_micros),
                      required("state", &M::state),
                      field("left_agent_hours", &M::left_agent_hours, none),
                      field("reset_at", &M::reset_at, none),
                      field("limit_usd_micros", &M::limit_usd_micros, none),
                      field("limit_agent_hours", &M::limit_agent_hours, none),
                      field("allowance_usd_micros", &M::allowance_usd_micros, none),
                      field("topup_available_usd_micros", &M::topup_available_usd_micros, none),
                      field("used_pct", &M::used_pct, none),
                      field("top_up_url", &M::top_up_url, none)};
  }
};

// The plan's usage as the service reported it.
struct PlanUsage {
  Always<true> ok;
  Always<true> available;
  std::optional<std::string> plan;  // "team", "locked", "personal" or "enterprise"
  bool read_only = false;
  std::vector<QuotaRow> quotas;
  std::optional<UsageCredit> model_credit;

  static constexpr std::string_view record_name = "PlanUsage";
  static constexpr std::size_t array_min = 6;
  static constexpr auto fields() {
    using M = PlanUsage;
    return std::tuple{required("ok", &M::ok),         required("available", &M::available),
                      required("plan", &M::plan),     required("read_only", &M::read_only),
                      required("quotas", &M::quotas), required("model_credit", &M::model_credit)};
  }
};
// The service has no usage to show; `code` says why when it did.
struct UsageUnavailable {
  Always<true> ok;
  Always<false> available;
  std::optional<std::string> code;
  std::vector<QuotaRow> quotas;  // always empty

  static constexpr std::string_view record_name = "UsageUnavailable";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    using M = UsageUnavailable;
    return std::tuple{required("ok", &M::ok), required("available", &M::available), required("code", &M::code),
                      required("quotas", &M::quotas)};
  }
};
// The read failed (`error`), or the account changed while it ran (`code`
// "account_changed").
struct UsageNotRead {
  Always<false> ok;
  Always<false> available;
  std::optional<std::string> code;
  std::optional<std::string> error;
  std::vector<QuotaRow> quotas;  // always empty

  static constexpr std::string_view record_name = "UsageNotRead";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    using M = UsageNotRead;
    return std::tuple{required("ok", &M::ok), required("available", &M::available),
                      field("code", &M::code, Omit::when_none), field("error", &M::error, Omit::when_none),
                      required("quotas", &M::quotas)};
  }
};
using UsageAnswer = std::variant<PlanUsage, UsageUnavailable, UsageNotRead>;

// The record from the printed text of an answer (service body or tool output).
Json parse_cloud_usage(std::string_view text);
// Whether a top-up link points at one of the team's cloud hosts.
bool is_top_up_link(std::string_view trimmed);

// Service route "cloud.usage", else "ondrel cloud usage --json". Blocking.
Json cloud_usage_read();

struct WatchedUsage {
  Json record;
  bool cacheable = false;
  uint64_t generation = 0;
};
// The usage read with the account generation checked around it.
WatchedUsage read_usage_watched(Json (*read)() = cloud_usage_read);
// The last good record of this account when younger than a minute, unless
// `force`; otherwise a fresh read, kept when its `ok` is true. Blocking.
Json cached_cloud_usage(bool force);
// The command's answer: the kept record without `gateway_base_url`.
UsageAnswer cloud_usage_answer(bool force);
// The answer of a record the usage read made.
UsageAnswer usage_answer_of(const Json& record);

// Drops the kept record.
void clear_usage_cache();

}  // namespace ondrel

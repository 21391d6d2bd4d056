// The state of the companion tool's vault sync: read from the tool, turned
// into one answer with a record per vault and, for a vault that failed, a
// classified problem; kept for up to a minute per connected cloud account.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

// ---- problems

std::optional<std::string> canonical_sync_code(std::string_view text);
std::optional<uint64_t> number_after_phrase(std::string_view text, std::string_view phrase);
// What stopped a vault. A figure is a whole number, the tool's own text or
// null; `reason` is the tool's reason as it gave it.
struct SyncProblem {
  std::string code;
  std::optional<std::string> resource;
  Json limit, used;
  std::optional<std::string> reset_at;
  Json retry_after_s, reason;
  std::optional<std::string> next_step, cloud_code;

  static constexpr std::string_view record_name = "SyncProblem";
  static constexpr std::size_t array_min = 9;
  static constexpr auto fields() {
    using P = SyncProblem;
    return std::tuple{required("code", &P::code),
                      required("resource", &P::resource),
                      required("limit", &P::limit),
                      required("used", &P::used),
                      required("reset_at", &P::reset_at),
                      required("retry_after_s", &P::retry_after_s),
                      required("reason", &P::reason),
                      required("next_step", &P::next_step),
                      required("cloud_code", &P::cloud_code)};
  }
};

// The problem record of a failed vault: its error text, the vault's error
// object (null when none) and the vault object.
SyncProblem sync_problem(std::string_view text, const Json& error_object, const Json& vault);

// ---- the state

// A vault's figures as the tool gave them; `problem` is the classified
// problem of a vault that failed (null otherwise).
struct VaultSync {
  std::string vault;
  std::optional<std::string> vault_id;
  uint64_t failures = 0;
  uint64_t pending = 0;
  uint64_t rejected = 0;
  std::optional<std::string> last_ok_at, last_sync_at, next_attempt_at;
  bool parked = false;
  bool needs_login = false;
  std::optional<std::string> error;
  std::optional<SyncProblem> problem;

  static constexpr std::string_view record_name = "VaultSync";
  static constexpr std::size_t array_min = 12;
  static constexpr auto fields() {
    using V = VaultSync;
    return std::tuple{required("vault", &V::vault),
                      required("vault_id", &V::vault_id),
                      required("failures", &V::failures),
                      required("pending", &V::pending),
                      required("rejected", &V::rejected),
                      required("last_ok_at", &V::last_ok_at),
                      required("last_sync_at", &V::last_sync_at),
                      required("next_attempt_at", &V::next_attempt_at),
                      required("parked", &V::parked),
                      required("needs_login", &V::needs_login),
                      required("error", &V::error),
                      required("problem", &V::problem)};
  }
};

// The tool's state: whether its loop runs, its interval and last pass.
struct SyncState {
  Always<true> ok;
  Always<true> available;
  std::optional<bool> running;
  std::optional<uint64_t> interval_s;
  std::optional<std::string> last_pass_at;
  std::vector<VaultSync> vaults;

  static constexpr std::string_view record_name = "SyncState";
  static constexpr std::size_t array_min = 6;
  static constexpr auto fields() {
    using S = SyncState;
    return std::tuple{required("ok", &S::ok),
                      required("available", &S::available),
                      required("running", &S::running),
                      required("interval_s", &S::interval_s),
                      required("last_pass_at", &S::last_pass_at),
                      required("vaults", &S::vaults)};
  }
};

// The tool answered without a state: no document of its kind, or its own
// error (its code and message); `vaults` is always empty.
struct SyncStateAbsent {
  Always<true> ok;
  Always<false> available;
  std::optional<std::string> code;
  std::optional<std::string> error;
  std::vector<VaultSync> vaults;

  static constexpr std::string_view record_name = "SyncStateAbsent";
  static constexpr std::size_t array_min = 5;
  static constexpr auto fields() {
    using S = SyncStateAbsent;
    return std::tuple{required("ok", &S::ok), required("available", &S::available),
                      field("code", &S::code, Omit::when_none), field("error", &S::error, Omit::when_none),
                      required("vaults", &S::vaults)};
  }
};

// The read failed (`error`), or the account changed while it ran (`code`
// "account_changed").
struct SyncStateFailed {
  Always<false> ok;
  Always<false> available;
  std::optional<std::string> code;
  std::optional<std::string> error;

  static constexpr std::string_view record_name = "SyncStateFailed";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    using S = SyncStateFailed;
    return std::tuple{required("ok", &S::ok), required("available", &S::available),
                      field("code", &S::code, Omit::when_none), field("error", &S::error, Omit::when_none)};
  }
};

using SyncStateAnswer = std::variant<SyncState, SyncStateAbsent, SyncStateFailed>;

std::optional<uint64_t> sync_counter(const Json& object, std::string_view member);
std::optional<VaultSync> vault_sync_record(const Json& vault);
// The answer for the tool's printed output (or the run's error).
SyncStateAnswer sync_state_from_output(const std::expected<std::string, std::string>& printed);
SyncStateAnswer read_cloud_sync_state();
SyncStateAnswer cached_sync_state(bool force);
void forget_cached_sync_state(uint64_t generation);

// How the tool's output is read (tests replace it); an empty function
// restores the companion tool.
using SyncStateReader = std::function<std::expected<std::string, std::string>()>;
void set_sync_state_reader(SyncStateReader reader);
void reset_sync_state_cache();

}  // namespace ondrel

// Which cloud account the companion tool answers for. A process-wide
// generation moves by one each time another account is seen; every cache of
// account-bound data stores the generation it read under and registers a drop
// hook, so nothing read for one account is served or kept for the next.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_read.hpp"

namespace ondrel {

// One "key=value" piece of an account text ("i=…;o=…;s=…;u=…").
struct AccountPiece {
  std::string key;
  std::string value;
  bool operator==(const AccountPiece&) const = default;
};

// Splits at ";" and each piece at its first "="; pieces without "=" or with
// an empty key are ignored. A text that yields no piece is one piece with an
// empty key and the whole text as value, so such texts compare whole.
std::vector<AccountPiece> account_pieces(std::string_view text);

// Compares a recorded account text with an observed one: none when they name
// another account (a shared key whose values differ, or no shared key);
// otherwise the merged record (the recorded pieces, then the observed pieces
// of keys the record lacks).
std::optional<std::string> same_account_merged(std::string_view recorded, std::string_view observed);

uint64_t account_generation();
// Notes a successful cloud status read under `generation`. Answers
// (accepted, the generation after noting); not accepted when `generation`
// is no longer current (the answer is stale and was not looked at).
std::pair<bool, uint64_t> note_connected_account(const Json& status, uint64_t generation);
// {ok: false, available: false, code: "account_changed", ...data}; a member
// of data named ok, available or code replaces that value in its place.
Json account_changed_answer(const Json& data);
// The account-bound caches, in the order an account change empties them.
enum class AccountCache : uint8_t {
  cloud_status,
  cloud_reads,  // task details and task lists
  members,
  sync_state,
  usage,
  knowledge_facts,
  plan_updates,
  presence,
  gateway_state,
  models_catalog,
  docs,
  relations,
};
// Called, under the account lock, after each account change with the
// generation that ended, so that every cache of the previous account drops
// what it holds. Hooks run in the order of their caches above (one cache's
// hooks in the order registered). Registering twice adds nothing.
void on_account_change(AccountCache cache, void (*drop)(uint64_t ended));
// Forgets the account seen and moves the generation without running hooks.
void reset_account_scope_for_tests();

// An answer and the generation it was read under; none for the
// account-changed answer, which callers never cache.
struct ScopedAnswer {
  Json answer;
  std::optional<uint64_t> generation;
};

// Runs `read`; when the generation moved meanwhile, once more; when it moved
// again, answers account_changed_answer(empty) instead of the data.
template <class Read>
ScopedAnswer scoped_read(Read&& read, const Json& empty) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const uint64_t g = account_generation();
    Json answer = read();
    if (account_generation() == g) return {std::move(answer), g};
  }
  return {account_changed_answer(empty), std::nullopt};
}

}  // namespace ondrel

// Which cloud account the companion tool is connected to: a process-wide
// generation that goes up when another account is seen, so that caches of
// the previous account's data are never served.
#pragma once

#include <cstdint>
#include <utility>

#include "base/json_read.hpp"

namespace ondrel {

uint64_t account_generation();
// Records the status's account when `generation` is still current; answers
// (accepted, the generation after the update).
std::pair<bool, uint64_t> note_connected_account(const Json& status, uint64_t generation);
// {ok: false, available: false, code: "account_changed", ...data}.
Json account_changed_answer(const Json& data);
void reset_account_scope_for_tests();
// Called after each account change with the generation that ended, so that
// every cache of the previous account drops what it holds. Register once,
// at start-up or on first use.
void on_account_change(void (*drop)(uint64_t ended));

}  // namespace ondrel

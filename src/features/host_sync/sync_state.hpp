// The state of the companion tool's vault sync: read from the tool, turned
// into one answer with a record per vault and, for a vault that failed, a
// classified problem; kept for up to a minute per connected cloud account.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.hpp"

namespace ondrel {

// ---- problems

std::optional<std::string> canonical_sync_code(std::string_view text);
std::optional<uint64_t> number_after_phrase(std::string_view text, std::string_view phrase);
// The problem record of a failed vault: its error text, the vault's error
// object (null when none) and the vault object.
Json sync_problem(std::string_view text, const Json& error_object, const Json& vault);

// ---- the state

std::optional<uint64_t> sync_counter(const Json& object, std::string_view member);
std::optional<Json> vault_sync_record(const Json& vault);
// The answer for the tool's printed output (or the run's error).
Json sync_state_from_output(const std::expected<std::string, std::string>& printed);
Json read_cloud_sync_state();
Json cached_sync_state(bool force);
void forget_cached_sync_state(uint64_t generation);

// How the tool's output is read (tests replace it); an empty function
// restores the companion tool.
using SyncStateReader = std::function<std::expected<std::string, std::string>()>;
void set_sync_state_reader(SyncStateReader reader);
void reset_sync_state_cache();

}  // namespace ondrel

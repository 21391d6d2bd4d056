// The companion tool's check of its two evidence chains, the audit chain and
// the savings ledger, told per chain: intact or not, how many entries, where
// the first broken one lies.
#pragma once

#include <cstdint>

#include "base/json_read.hpp"

namespace ondrel::evidence {

// {valid, entries, first_invalid_at, present} from one chain's answer, read
// under the given member names (`present` none: always null).
Json chain_check_summary(const Json& answer, const char* valid, const char* entries, const char* first_invalid,
                         const char* present);
// {via, audit, ledger, [error], at}. Never fails: what could not be read is
// null, and with both chains null "error" says why.
Json verify_evidence_chains();

// Milliseconds since the Unix epoch, 0 before it.
uint64_t unix_ms_now();
// A non-negative whole number as it stands, else null.
Json whole_or_null(const Json& v);

}  // namespace ondrel::evidence

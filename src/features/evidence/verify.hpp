// The companion tool's check of its two evidence chains, the audit chain and
// the savings ledger, told per chain: intact or not, how many entries, where
// the first broken one lies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel::evidence {

// One chain's verdict: intact or not, how many entries, where the first
// broken one lies (as the tool wrote it), whether its source is there; each
// null where the tool did not say.
struct ChainVerdict {
  std::optional<bool> valid;
  std::optional<uint64_t> entries;
  Json first_invalid_at;
  std::optional<bool> present;

  static constexpr std::string_view record_name = "ChainVerdict";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("valid", &ChainVerdict::valid), field("entries", &ChainVerdict::entries),
                      field("first_invalid_at", &ChainVerdict::first_invalid_at),
                      field("present", &ChainVerdict::present)};
  }
};

// From one chain's answer, read under the given member names (`present`
// none: always null).
ChainVerdict chain_check_summary(const Json& answer, const char* valid, const char* entries, const char* first_invalid,
                                 const char* present);

// How the chains were checked: the tool's verify commands, or its value
// document.
enum class CheckedBy { verify, value };
// Never fails: what could not be read is null, and with both chains null
// `error` says why; `at` in Unix milliseconds.
struct ChainsChecked {
  CheckedBy via = CheckedBy::verify;
  std::optional<ChainVerdict> audit;
  std::optional<ChainVerdict> ledger;
  std::optional<std::string> error;
  uint64_t at = 0;

  static constexpr std::string_view record_name = "ChainsChecked";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("via", &ChainsChecked::via), field("audit", &ChainsChecked::audit),
                      field("ledger", &ChainsChecked::ledger), field("error", &ChainsChecked::error, Omit::when_none),
                      field("at", &ChainsChecked::at)};
  }
};
ChainsChecked verify_evidence_chains();

// Milliseconds since the Unix epoch, 0 before it.
uint64_t unix_ms_now();
// A non-negative whole number as it stands, else none.
std::optional<uint64_t> whole_number(const Json& v);

}  // namespace ondrel::evidence

namespace ondrel {
template <>
struct CaseTexts<evidence::CheckedBy> {
  static constexpr std::array<std::string_view, 2> texts{"verify", "value"};
};
}  // namespace ondrel

// The money total, the companion's signature and its verdict as members of
// the monthly savings report's JSON, written the same way wherever a report
// is stored or exported.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "records/record.hpp"

namespace ondrel {

struct SignatureBlock {
  std::string alg, key_id, public_key, value;
  static constexpr std::string_view record_name = "SignatureBlock";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    using S = SignatureBlock;
    return std::tuple{field("alg", &S::alg), field("key_id", &S::key_id), field("public_key", &S::public_key),
                      field("value", &S::value)};
  }
};

struct SignatureCheck {
  bool valid = false;
  std::optional<std::string> reason;
  static constexpr std::string_view record_name = "SignatureCheck";
  static constexpr std::size_t array_min = 0;
  static constexpr auto fields() {
    return std::tuple{field("valid", &SignatureCheck::valid), field("reason", &SignatureCheck::reason)};
  }
};

// An object being written member by member: the comma goes before every
// member but the first.
struct JsonMembers {
  std::string text;
  bool first = true;
};

// "usd": the amount, or null when absent or not finite.
void write_usd_member(JsonMembers& out, std::optional<double> usd);
// "signature": {alg, key_id, public_key, value} or null.
void write_signature_member(JsonMembers& out, const std::optional<SignatureBlock>& signature);
// "verified": {valid, reason (null when absent)} or null.
void write_verified_member(JsonMembers& out, const std::optional<SignatureCheck>& check);

}  // namespace ondrel

// The money total, the companion's signature and its verdict as members of
// the monthly savings report's JSON, written the same way wherever a report
// is stored or exported.
#pragma once

#include <optional>
#include <string>

namespace ondrel {

struct SignatureBlock {
  std::string alg, key_id, public_key, value;
};

struct SignatureCheck {
  bool valid = false;
  std::optional<std::string> reason;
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

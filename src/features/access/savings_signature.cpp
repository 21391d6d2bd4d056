/*
 * Appends members to a JSON object's text by hand, so they appear in the order of the calls. Each
 * writer starts with key(), which places the comma and the name; the braces of the enclosing
 * object are not written here.
 */
#include "features/access/savings_signature.hpp"

#include <cmath>

#include "base/json_read.hpp"

namespace ondrel {

namespace {

std::string quoted(const std::string& s) { return json::dump(Json(s)); }

// On a fresh object, two calls in a row give "usd":null,"signature":null with a single comma
// between them.
void key(JsonMembers& out, const char* name) {
  if (!out.first) out.text += ',';
  out.first = false;
  out.text += quoted(name);
  out.text += ':';
}

}  // namespace

void write_usd_member(JsonMembers& out, std::optional<double> usd) {
  key(out, "usd");
  // JSON has no number for infinity or NaN, so these become null.
  out.text += usd && std::isfinite(*usd) ? json::dump(Json(*usd)) : "null";
}

void write_signature_member(JsonMembers& out, const std::optional<SignatureBlock>& signature) {
  key(out, "signature");
  if (!signature) {
    out.text += "null";
    return;
  }
  out.text += "{\"alg\":" + quoted(signature->alg) + ",\"key_id\":" + quoted(signature->key_id) +
              ",\"public_key\":" + quoted(signature->public_key) + ",\"value\":" + quoted(signature->value) + "}";
}

void write_verified_member(JsonMembers& out, const std::optional<SignatureCheck>& check) {
  key(out, "verified");
  if (!check) {
    out.text += "null";
    return;
  }
  out.text += std::string("{\"valid\":") + (check->valid ? "true" : "false") +
              ",\"reason\":" + (check->reason ? quoted(*check->reason) : std::string("null")) + "}";
}

}  // namespace ondrel

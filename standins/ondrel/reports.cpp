// Report verbs of the stand-in: `report sign` signs a digest under a
// contract with the stand-in's own Ed25519 key (contract, a line feed and the
// digest), and `report verify` checks such a signature. Scenario keys:
// "no_report" (an unknown command), "report_sign_digest" and
// "report_sign_kind" (what the signature answer echoes instead),
// "report_verify_valid" and "report_verify_reason" (the verdict instead of
// the real check).
#include <sodium.h>

#include <cstdio>
#include <string>

#include "standin.hpp"

namespace standin_reports {

using standin::Json;

std::string b64url(const unsigned char* data, size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.find('\0'));
  return out;
}

bool from_b64url(const std::string& in, unsigned char* out, size_t n) {
  size_t len = 0;
  return sodium_base642bin(out, n, in.c_str(), in.size(), nullptr, &len, nullptr,
                           sodium_base64_VARIANT_URLSAFE_NO_PADDING) == 0 &&
         len == n;
}

struct Key {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string id;
};

// The same key on every run: its seed is the hash of a fixed text.
Key report_key() {
  Key k;
  unsigned char seed[crypto_sign_SEEDBYTES];
  const std::string text = "stand-in report key";
  crypto_hash_sha256(seed, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  crypto_sign_seed_keypair(k.pk, k.sk, seed);
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, k.pk, sizeof k.pk);
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    k.id += hex[h[i] >> 4];
    k.id += hex[h[i] & 15];
  }
  return k;
}

std::optional<int> report_verbs(const std::vector<std::string>& args, const Json& s) {
  if (args.size() < 2 || args[0] != "report" || (args[1] != "sign" && args[1] != "verify")) return std::nullopt;
  if (standin::sc<bool>(s, "no_report", false)) return standin::unknown("report");
  if (sodium_init() < 0) return 1;
  const std::string contract = standin::arg_after(args, "--contract");
  const std::string digest = standin::arg_after(args, "--digest");
  const std::string message = contract + "\n" + digest;
  const Key key = report_key();
  if (args[1] == "sign") {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), key.sk);
    standin::print_json(Json{{"kind", standin::sc<std::string>(s, "report_sign_kind", "report.signature")},
                             {"contract", contract},
                             {"digest", standin::sc<std::string>(s, "report_sign_digest", digest)},
                             {"alg", "ed25519"},
                             {"key_id", key.id},
                             {"public_key", b64url(key.pk, sizeof key.pk)},
                             {"signature", b64url(sig, sizeof sig)}});
    return 0;
  }
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sig[crypto_sign_BYTES];
  bool valid = from_b64url(standin::arg_after(args, "--public-key"), pk, sizeof pk) &&
               from_b64url(standin::arg_after(args, "--signature"), sig, sizeof sig) &&
               crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                           pk) == 0;
  valid = standin::sc<bool>(s, "report_verify_valid", valid);
  Json out{{"kind", "report.verification"}, {"contract", contract}, {"digest", digest}, {"valid", valid}};
  if (s.contains("report_verify_reason")) out["reason"] = s["report_verify_reason"];
  else if (!valid) out["reason"] = "the signature does not match";
  standin::print_json(out);
  return 0;
}

standin::StandinVerbs reg(&report_verbs);

}  // namespace standin_reports

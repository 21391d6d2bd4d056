// Where updates come from and the key they must be signed with, set by the
// build. The release build carries them fixed; the update tests build a
// separate program (never shipped) that takes both from its environment, so
// a test can serve a feed signed with a key of its own.
#include <cstdlib>
#include <string_view>

#ifndef ONDREL_UPDATE_ENDPOINT
#define ONDREL_UPDATE_ENDPOINT "https://download.ondrel.dev/ondrelapp/latest.json"
#endif
#ifndef ONDREL_UPDATE_PUBKEY
// A minisign public key file in Base64: the untrusted comment line and the key.
#define ONDREL_UPDATE_PUBKEY                                                                                           \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDQ0QzlCMEQ2M0Y0RjdBNkQKUldSdGVrOC8xckRKUkZOdzBjdXN0a2t4c2xmU1" \
  "VqUnI2YUhrc0ZMVzlXUTg2ZHc5ZFhFQmxzTkgK"
#endif

namespace ondrel {

#ifdef ONDREL_UPDATE_SOURCE_FROM_ENV
namespace {
std::string_view from_env(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string_view(v) : fallback;
}
}  // namespace

std::string_view update_endpoint() { return from_env("ONDREL_TEST_UPDATE_FEED", ONDREL_UPDATE_ENDPOINT); }
std::string_view update_pubkey() { return from_env("ONDREL_TEST_UPDATE_PUBKEY", ONDREL_UPDATE_PUBKEY); }
#else
std::string_view update_endpoint() { return ONDREL_UPDATE_ENDPOINT; }
std::string_view update_pubkey() { return ONDREL_UPDATE_PUBKEY; }
#endif

}  // namespace ondrel

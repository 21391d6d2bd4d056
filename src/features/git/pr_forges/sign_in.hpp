// Signing in to a web-API forge with the login git itself keeps for it over
// HTTPS: "git credential fill" asks whatever credential helper the person
// set up. Nothing is stored here; a login is asked for anew for every
// request and handed straight to that request.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "features/git/forge_remote.hpp"

namespace ondrel::git {

// What git is asked for: the host (with ":port" where the remote gave one)
// and the repository's path on it.
struct CredentialQuery {
  std::string host, path;
};
CredentialQuery credential_query(const ForgeRemote& remote);
// "protocol=https\nhost=…\npath=…\n\n".
std::string credential_request_text(const ForgeRemote& remote);

// The host the person's sentences name.
std::string forge_sentence_host(const ForgeRemote& remote);

// The last "username=" and "password=" lines of git's answer.
struct CredentialAnswer {
  std::string username, password;
};
CredentialAnswer read_credential_answer(std::string_view out);

// "Basic " and the standard Base64 of "user:password".
std::string basic_authorization(std::string_view user, std::string_view password);

inline constexpr std::chrono::seconds kSignInLimit{15};

// The Authorization header's value, or one sentence saying what to do, with
// its code: insecure_remote (plain http), helper_busy, helper_silent,
// needs_login (no sign-in kept). Blocks for at most about `limit` (the
// credential helper's time).
std::expected<std::string, Failure> forge_sign_in(const std::string& folder, const ForgeRemote& remote,
                                                  std::chrono::seconds limit = kSignInLimit);

}  // namespace ondrel::git

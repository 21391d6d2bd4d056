// The desktop keyring through the Secret Service on the session bus
// (org.freedesktop.secrets): items found by their "service" and "account"
// attributes, stored as text/plain secrets in the default collection. Every
// call opens a fresh connection with an encrypted session; a prompt of the
// keyring (an unlock dialog) is waited for at most two minutes.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel::keyring {

// The sentence when no Secret Service answers on the bus.
inline constexpr std::string_view kNoKeyring =
    "API keys need a Secret Service keyring (GNOME Keyring or KWallet), and none answers on this desktop. "
    "Ondrel stores no keys elsewhere.";

// A keyring prompt (an unlock dialog) may hold a call this long; the call is
// then cancelled, which dismisses the prompt. Tests shorten it.
inline constexpr std::chrono::milliseconds kPromptLimit{120'000};
std::chrono::milliseconds prompt_limit();
void set_prompt_limit(std::chrono::milliseconds limit);

// Succeeds when a Secret Service answers; else kNoKeyring, a blank and the
// reason in parentheses.
std::expected<void, std::string> connect();

// The secret of the first matching item (unlocked ones first), or none when
// no keyring answers, nothing matches, it cannot be unlocked or read, or it
// is empty or not UTF-8.
std::optional<std::string> find(std::string_view service, std::string_view account);

// The same lookup, telling "no item" (none, also
// for an empty or non-UTF-8 secret) apart from a keyring that answered but
// whose search, unlock or read failed (the error). No keyring answering is
// an error too.
std::expected<std::optional<std::string>, std::string> lookup(std::string_view service, std::string_view account);

// Stores the secret as "<service>: <account>", replacing an item with the
// same attributes; the default collection is made ("Login") when missing.
std::expected<void, std::string> store(std::string_view service, std::string_view account, std::string_view secret);

// Deletes every matching item; none matching is success.
std::expected<void, std::string> remove(std::string_view service, std::string_view account);

}  // namespace ondrel::keyring

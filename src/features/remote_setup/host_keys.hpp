// The one-time acceptance of a new host's key: a scan reads the host's
// public keys with ssh-keyscan and shows their fingerprints; trust appends a
// key's line to ~/.ssh/known_hosts only when the fingerprint the person
// confirmed is one the last scan of the same target produced, so nothing
// reaches known_hosts that the person did not see as a fingerprint first.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

struct ScannedKey {
  std::string line;  // as ssh-keyscan printed it; never leaves the core
  std::string kind;  // "ED25519", "ECDSA", "RSA"
  std::string fingerprint;
  std::optional<std::string> known_as;
  Json to_json() const;  // kind, fingerprint, known_as

  static constexpr std::string_view record_name = "ScannedKey";
  static constexpr std::size_t array_min = 3;
  static constexpr auto fields() {
    return std::tuple{required("kind", &ScannedKey::kind), required("fingerprint", &ScannedKey::fingerprint),
                      required("known_as", &ScannedKey::known_as)};
  }
};

// The last scan per key ("local:" + dest for host set-up), in memory only.
void store_host_key_scan(const std::string& key, std::vector<ScannedKey> keys);
std::optional<std::vector<ScannedKey>> stored_host_key_scan(const std::string& key);
void forget_host_key_scan(const std::string& key);

// The fingerprint and kind ssh-keygen gives for one known_hosts line:
// nothing for a line it names no single key for, an error sentence when
// ssh-keygen was stopped at its limit.
std::expected<std::optional<ScannedKey>, std::string> fingerprint_key_line(const std::string& line,
                                                                           const std::string& resolved_host);
// ssh-keygen -l output for one key: {fingerprint, kind} when exactly one of
// its lines names a SHA256 fingerprint.
std::optional<std::pair<std::string, std::string>> read_keygen_fingerprint(std::string_view out);

// The line to write for a confirmed fingerprint, or a sentence.
std::expected<std::string, std::string> pick_scanned_key(const std::vector<ScannedKey>& keys,
                                                         std::string_view fingerprint);

std::expected<std::vector<ScannedKey>, std::string> scan_host_keys(std::string_view typed);
std::expected<void, Failure> trust_host_key(std::string_view typed, std::string_view fingerprint);

}  // namespace ondrel

// This computer's SSH key pairs for host set-up: making an ed25519 key
// without a passphrase in ~/.ssh (never over the person's own key), and
// reading the public half of a key in ~/.ssh with its fingerprint.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "base/json_read.hpp"
#include "records/record.hpp"

namespace ondrel {

struct SshKeyInfo {
  std::string path;  // the private key; the public one is path + ".pub"
  std::string pub;
  std::string fingerprint;
  bool made = false;
  Json to_json() const;

  static constexpr std::string_view record_name = "SshKeyInfo";
  static constexpr std::size_t array_min = 4;
  static constexpr auto fields() {
    return std::tuple{required("path", &SshKeyInfo::path), required("public", &SshKeyInfo::pub),
                      required("fingerprint", &SshKeyInfo::fingerprint), required("made", &SshKeyInfo::made)};
  }
};

// ~/.ssh/id_ed25519 when nothing has that name, else ~/.ssh/id_ed25519_ondrel
// (made when missing, handed back when present).
std::expected<SshKeyInfo, Failure> create_app_key();

// The key at `path` (the private or the ".pub" path, "~/" allowed), which
// must lie inside ~/.ssh.
std::expected<SshKeyInfo, Failure> public_key_info(std::string_view path);

}  // namespace ondrel

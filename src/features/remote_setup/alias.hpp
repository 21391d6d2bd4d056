// The alias block that gives a new host its own name in ~/.ssh/config, and
// its write: appended to the file, then checked with "ssh -G"; when an
// earlier Host * or Match block overrides it, the file is put back as it
// was and the answer says what came out differently.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/failure.hpp"

namespace ondrel {

struct AliasRequest {
  std::string name, host, user;
  uint16_t port = 22;
  std::optional<std::string> identity;
};

// The block's lines, or the first failing rule's sentence.
std::expected<std::string, std::string> ssh_alias_block(const AliasRequest& r);

// Appends the block and checks it; answers the alias name or a sentence.
std::expected<std::string, Failure> host_ssh_alias_write(const AliasRequest& r);

}  // namespace ondrel

// One web API request to a forge, made by curl. The whole request, the
// Authorization header included, goes to curl's standard input as a
// configuration, so no secret shows on a command line or in the process
// list.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "base/json_read.hpp"

namespace ondrel::git {

struct ForgeReply {
  uint16_t status = 0;  // never 0
  Json body;            // null when the answer is empty or not JSON
};

// curl's configuration for one request; a body adds its Content-Type and
// the compact JSON text.
std::string curl_config_text(std::string_view method, std::string_view address, std::string_view authorization,
                             const std::optional<Json>& body);

// The reply from what curl wrote (the answer, a line feed and the status
// code), or curl's own error sentence when it reported no status.
std::expected<ForgeReply, std::string> read_curl_answer(std::string_view out, std::string_view err);

// Sends one request; every HTTP status is a reply, failures to reach the
// forge are sentences (no curl: code not_installed). Blocks for at most
// about 75 seconds.
std::expected<ForgeReply, Failure> forge_curl(std::string_view method, std::string_view address,
                                              std::string_view authorization, const std::optional<Json>& body);

}  // namespace ondrel::git

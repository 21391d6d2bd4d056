// The messages the page's bridge script posts: JSON text of the form
// {"t": token, "c": command, "a": arguments, "b": bytes payload}.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"
#include "base/json_read.hpp"

namespace ondrel::shell {

inline constexpr std::string_view kNotThePage = "The caller is not the application's page.";

struct BridgeCall {
  std::string command;
  // The arguments; none when the page sent raw bytes instead of JSON.
  std::optional<Json> body;
};

// The call one message carries. Refused with kNotThePage when the text is
// not such a message or does not hold `token`, and with json::kTooDeep when
// its arguments nest too deep to read. A page's strings may hold an unpaired
// UTF-16 surrogate, which no UTF-8 text can: it arrives as U+FFFD.
std::expected<BridgeCall, std::string> read_bridge_message(std::string_view text, std::string_view token);

// The JSON text of a command's refusal as the bridge script reads it:
// {"message": sentence, "code": code name, "" when none}.
std::string bridge_failure(std::string_view sentence, ErrorCode code);

}  // namespace ondrel::shell

// Runs the companion tool with a secret on its standard input (never on its
// command line), collecting its output, ended when it runs too long.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "base/process.hpp"

namespace ondrel {

struct SecretRunResult {
  bool success = false;  // exited normally with code 0
  // Standard output and error (each decoded, an empty one left out) joined
  // with "\n"; the secret never appears in it.
  std::string output;
};

// Fails with "ondrel did not start: <system text>", "it took too long", or
// the system's text when it cannot tell whether the tool ended.
// The secret, where the tool echoes it, reads as `placeholder`.
std::expected<SecretRunResult, std::string> run_ondrel_with_input(const process::Command& cmd, const std::string& input,
                                                                  std::chrono::milliseconds limit,
                                                                  std::string_view placeholder = "[redacted]");

// `text` with every occurrence of `secret` replaced by `placeholder`.
std::string redact_secret(std::string text, std::string_view secret, std::string_view placeholder = "[redacted]");

}  // namespace ondrel

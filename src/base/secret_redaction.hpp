// Masking credentials in text that comes from outside or leaves the
// application (CI job logs, forge and git error texts, crash reports)
// before it is shown, stored or sent: every credential a detector
// recognises becomes "[redacted]". One pass serves every caller; each
// detector is a hand-written scanner that reports byte ranges, and the
// ranges are replaced before the next detector runs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel::secret_redaction {

inline constexpr std::string_view kRedacted = "[redacted]";

using Ranges = std::vector<std::pair<size_t, size_t>>;

// Start offsets of the (lower-case) needle, matched without regard to ASCII
// case, left to right without overlap.
std::vector<size_t> find_all_ignore_case(std::string_view text, std::string_view needle);

// Whole "-----BEGIN … PRIVATE KEY-----" blocks to their END line (or to the
// end of the text when it is cut).
Ranges redact_private_keys(std::string_view text);
Ranges redact_url_credentials(std::string_view text);
Ranges redact_header_values(std::string_view text);
Ranges redact_bearer_basic(std::string_view text);
// Tokens whose form their issuer publishes (GitLab, GitHub, Slack, AWS key
// ids, OpenAI and Anthropic "sk-" keys, Google "AIza" keys, Stripe live
// keys) and JSON web tokens.
Ranges redact_vendor_tokens(std::string_view text);
Ranges redact_key_values(std::string_view text);
Ranges redact_user_option(std::string_view text);
// Runs of 32 or more hexadecimal digits, but for git object ids (40 or 64
// digits) where git output puts them: after a word such as "commit", "HEAD
// is now at" or "sha256:", at the start of a line, or in a range "a..b".
Ranges redact_hex_tokens(std::string_view text);

// The text with each range (start, end) replaced by the marker; ranges off
// character boundaries are dropped, ranges within earlier ones add nothing.
std::string replace_ranges(std::string_view text, Ranges ranges);

// Every detector in turn; a text without findings comes back unchanged.
std::string redact_secrets(std::string_view text);

}  // namespace ondrel::secret_redaction

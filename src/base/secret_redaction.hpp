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

// Whole "-----BEGIN … PRIVATE KEY-----" blocks (in either case) to their
// END line (or to the end of the text when it is cut).
Ranges redact_private_keys(std::string_view text);
Ranges redact_url_credentials(std::string_view text);
Ranges redact_header_values(std::string_view text);
Ranges redact_bearer_basic(std::string_view text);
// How a token's prefix is compared: in any case (a log may have been
// folded), or only as its issuer writes it.
enum class PrefixCase { any, exact };

// Tokens whose form their issuer publishes, from one table (GitLab, GitHub,
// Slack, AWS key ids, OpenAI and Anthropic "sk-" keys, Google API keys,
// OAuth "ya29." tokens and "GOCSPX-" client secrets, Stripe live keys and
// "whsec_" webhook secrets, Hugging Face "hf_", PyPI "pypi-", DigitalOcean
// "dop_v1_", SendGrid "SG." keys whole) and JSON web tokens.
Ranges redact_vendor_tokens(std::string_view text, PrefixCase prefix_case = PrefixCase::any);
// The secret path of a Slack webhook address.
Ranges redact_webhook_urls(std::string_view text);
// The password of "user:password@host" written without a scheme (not an
// image's "name:tag@sha256:…").
Ranges redact_userinfo_without_scheme(std::string_view text);
Ranges redact_key_values(std::string_view text);
Ranges redact_user_option(std::string_view text);

// The text with each range (start, end) replaced by the marker; ranges off
// character boundaries are dropped, ranges within earlier ones add nothing.
std::string replace_ranges(std::string_view text, Ranges ranges);

// Every detector in turn; a text without findings comes back unchanged.
std::string redact_secrets(std::string_view text, PrefixCase prefix_case = PrefixCase::any);
// What redact_secrets does not keep of the text, as ranges of it in order
// (overlapping ones joined), for a caller that shows the text otherwise
// cut or cleaned and must mask the same bytes.
Ranges secret_ranges(std::string_view text);
// The forms that go whole (key blocks, vendor tokens, webhook paths), for a
// pass that cuts texts into pieces afterwards (the crash report's): a
// piece of such a token must never be left behind. Prefixes are compared
// as their issuers write them.
std::string redact_whole_forms(std::string_view text);

}  // namespace ondrel::secret_redaction

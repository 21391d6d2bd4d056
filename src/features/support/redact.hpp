// Taking paths, web addresses, e-mail addresses and secrets out of the
// texts of a crash report before it is stored or sent; the core's one
// credential pass (base/secret_redaction) runs over the result as well,
// with token prefixes compared as their issuers write them.
// What is removed cannot be read back from the result.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ondrel::redact {

// A character that may follow a slash in a path: ASCII letters and digits,
// "._-~$@+%", and any non-ASCII character that is not white space.
bool is_path_char(char32_t c);
// The trailing ":line" or ":line:column" of a text, or "".
std::string line_suffix(std::string_view s);
// One URL rewritten: its scheme, an allowed host, "[host]", "/[path]" with
// the line suffix, "?[query]"; a "file" URL is "[path]".
std::string redact_url(std::string_view url, size_t scheme_len);
// A character that belongs to a token of the token pass.
bool is_token_char(char32_t c);
// Secret values after a secret key name, and secret-looking pieces, masked.
std::string mask_secret_token(std::string_view s);
// One token: a URL, a path, an e-mail address, or masked.
std::string redact_token(std::string_view token);
// Every token of a plain text through `redact_token`.
std::string redact_plain_text(std::string_view s);
// The whole redaction of one text of a report, cut to `limit` characters
// and "…" (at most limit + 1 characters).
std::string redact_report_text(std::string_view text, size_t limit);

}  // namespace ondrel::redact

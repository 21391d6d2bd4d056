#include "base/secret_redaction.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>

#include "base/text.hpp"

namespace ondrel::secret_redaction {

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_word(char c) { return is_alnum(c) || c == '_' || c == '-'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// One character as a detector reads it: percent-escapes (also doubly
// encoded ones) count as the character they stand for.
struct Ch {
  char c = 0;
  size_t len = 0;
  bool raw() const { return len == 1; }
};

Ch decoded(std::string_view s, size_t i) {
  if (i >= s.size()) return {};
  if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
    char c = static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
    if (c == '%' && i + 4 < s.size() && is_hex(s[i + 3]) && is_hex(s[i + 4]))
      return {static_cast<char>(hex_value(s[i + 3]) * 16 + hex_value(s[i + 4])), 5};
    return {c, 3};
  }
  return {s[i], 1};
}

// The character that ends just before `at`, read the same way: a "%XX"
// or "%25XX" escape there counts as the character it stands for.
Ch decoded_before(std::string_view s, size_t at) {
  if (at >= 5) {
    Ch ch = decoded(s, at - 5);
    if (ch.len == 5) return ch;
  }
  if (at >= 3) {
    Ch ch = decoded(s, at - 3);
    if (ch.len == 3) return ch;
  }
  if (at >= 1) return {s[at - 1], 1};
  return {};
}

// The text as a detector reads it, every escape taken for its character.
std::string decoded_text(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    Ch ch = decoded(s, i);
    out.push_back(ch.c);
    i += ch.len;
  }
  return out;
}

// A raw "=" or ":" directly followed by "=" (raw or encoded) is a
// comparison or a binding ("==", ":="), not an assignment.
bool comparison_at(std::string_view s, size_t at, Ch sep) { return sep.raw() && decoded(s, at + 1).c == '='; }

bool on_boundary(std::string_view s, size_t at) {
  return at >= s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
}

bool begins_redacted(std::string_view s, size_t at) { return s.substr(at).starts_with(kRedacted); }

}  // namespace

namespace {

// The ranges replace_ranges replaces, as it replaces them: in order, each
// from where the one before it ended.
Ranges replaced_ranges(std::string_view text, Ranges ranges) {
  std::erase_if(ranges, [&](const auto& r) {
    return r.first >= r.second || r.second > text.size() || !on_boundary(text, r.first) || !on_boundary(text, r.second);
  });
  std::stable_sort(ranges.begin(), ranges.end());
  Ranges out;
  size_t cursor = 0;
  for (const auto& [start, end] : ranges) {
    if (end <= cursor) continue;
    out.emplace_back(std::max(start, cursor), end);
    cursor = end;
  }
  return out;
}

}  // namespace

std::string replace_ranges(std::string_view text, Ranges ranges) {
  const Ranges replaced = replaced_ranges(text, std::move(ranges));
  if (replaced.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t cursor = 0;
  for (const auto& [from, end] : replaced) {
    out.append(text.substr(cursor, from - cursor));
    out.append(kRedacted);
    cursor = end;
  }
  out.append(text.substr(cursor));
  return out;
}

namespace {

bool one_of(std::string_view w, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// An authorization value that is an error message about authorization,
// such as "failed to read the header".
bool authorization_prose(std::string_view value) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t start = i;
    while (i < value.size() && value[i] != ' ' && value[i] != '\t') ++i;
    if (i > start) words.push_back(value.substr(start, i - start));
  }
  if (words.size() < 3) return false;
  if (!one_of(words[0], {"not", "denied", "failed", "needed", "missing", "invalid", "expired", "refused", "required",
                         "rejected", "forbidden", "unauthorized"}))
    return false;
  for (size_t k = 0; k < words.size(); ++k) {
    auto w = words[k];
    if (w.size() > 16) return false;
    for (char c : w)
      if (c < 'a' || c > 'z') return false;
    if (k > 0 && one_of(w, {"key",       "pwd",       "otp",        "sso",        "sig",    "jwt",     "ntlm",
                            "pass",      "hmac",      "auth",       "token",      "basic",  "oauth",   "bearer",
                            "digest",    "apikey",    "secret",     "passwd",     "cookie", "session", "password",
                            "negotiate", "signature", "credential", "credentials"}))
      return false;
  }
  return true;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

// An authorization value whose credential an earlier pass already masked:
// a scheme word, blanks, then the marker ("Bearer [redacted]").
bool masked_after_scheme(std::string_view s, size_t at) {
  std::string low = text::ascii_lower(s.substr(at, 16));
  for (std::string_view scheme : {"bearer", "basic", "digest", "token", "negotiate"}) {
    if (!std::string_view(low).starts_with(scheme)) continue;
    size_t i = at + scheme.size();
    if (i >= s.size() || s[i] != ' ') return false;
    while (i < s.size() && s[i] == ' ') ++i;
    return begins_redacted(s, i);
  }
  return false;
}

bool is_base64url(char c) { return is_alnum(c) || c == '_' || c == '-'; }

}  // namespace

std::vector<size_t> find_all_ignore_case(std::string_view text, std::string_view needle) {
  std::vector<size_t> out;
  if (needle.empty() || needle.size() > text.size()) return out;
  std::string lowered = text::ascii_lower(text);
  size_t at = 0;
  while ((at = lowered.find(needle, at)) != std::string::npos) {
    out.push_back(at);
    at += needle.size();
  }
  return out;
}

Ranges redact_url_credentials(std::string_view s) {
  Ranges out;
  for (std::string_view sep : {"://", ":\\/\\/", "%3a%2f%2f", "%253a%252f%252f"}) {
    for (size_t at : find_all_ignore_case(s, sep)) {
      size_t start = at + sep.size();
      std::optional<size_t> last_at;
      size_t i = start;
      while (i < s.size()) {
        Ch ch = decoded(s, i);
        char c = ch.c;
        if (c == '@') last_at = i;
        else if (c == '\t' || c == ' ' || c == '"' || c == '#' || c == '\'' || c == '(' || c == ')' || c == '/' ||
                 c == '<' || c == '>' || c == '?' || c == '\\' || c == '`')
          break;
        i += ch.len;
      }
      // User information already written as "***" is a mask, not a secret.
      if (last_at && !begins_redacted(s, start) && s.substr(start, *last_at - start) != "***")
        out.emplace_back(start, *last_at);
    }
  }
  return out;
}

Ranges redact_header_values(std::string_view s) {
  Ranges out;
  for (std::string_view name : {"authorization", "private-token", "job-token", "deploy-token", "x-api-key",
                                "x-gitlab-token", "cookie", "set-cookie"}) {
    for (size_t at : find_all_ignore_case(s, name)) {
      size_t after = at + name.size();
      if (at > 0 && is_word(s[at - 1])) continue;
      if (after >= s.size() || is_word(s[after])) continue;
      size_t i = after;
      while (i < s.size()) {
        Ch ch = decoded(s, i);
        if (ch.c == ' ' || is_quote(ch.c) || ch.c == '\\') i += ch.len;
        else break;
      }
      if (i >= s.size()) continue;
      Ch sep = decoded(s, i);
      if (sep.c != '=' && sep.c != ':') continue;
      if (comparison_at(s, i, sep)) continue;
      i += sep.len;
      bool quote = false;
      while (i < s.size()) {
        Ch ch = decoded(s, i);
        if (ch.c == ' ' || ch.c == '\\') i += ch.len;
        else if (is_quote(ch.c) && !quote) {
          quote = true;
          i += ch.len;
        } else break;
      }
      size_t start = i;
      while (i < s.size() && s[i] != '"' && s[i] != '\'' && s[i] != '\\') ++i;
      if (i == start || begins_redacted(s, start) || masked_after_scheme(s, start)) continue;
      if (name == "authorization" && authorization_prose(decoded_text(s.substr(start, i - start)))) continue;
      out.emplace_back(start, i);
    }
  }
  return out;
}

Ranges redact_bearer_basic(std::string_view s) {
  Ranges out;
  auto token_char = [](char c) {
    return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
  };
  for (std::string_view scheme : {"bearer ", "basic "}) {
    for (size_t at : find_all_ignore_case(s, scheme)) {
      if (at > 0 && is_alnum(s[at - 1])) continue;
      size_t start = at + scheme.size(), i = start;
      while (i < s.size() && token_char(s[i])) ++i;
      if (i - start >= 8) out.emplace_back(start, i);
    }
  }
  return out;
}

namespace {

// How far a form's body runs, and what every character of it must be.
enum class Run { word, dotted, base64 };
enum class Body { any, alnum, alnum_underscore, hex, upper };

struct Form {
  std::string_view prefix;
  Run run;
  Body body;
  size_t min, max;  // the body's length
  bool one_case;    // the prefix is written so, not in another case
  bool apart;       // not the end of a longer word ("task-…", "desk-…")
};

constexpr size_t kAny = SIZE_MAX;

// Every token whose form its issuer publishes.
constexpr std::array<Form, 35> kForms = {{
    // GitLab
    {"glpat-", Run::dotted, Body::any, 8, kAny, false, false},
    {"gldt-", Run::dotted, Body::any, 8, kAny, false, false},
    {"glrt-", Run::dotted, Body::any, 8, kAny, false, false},
    {"glcbt-", Run::dotted, Body::any, 8, kAny, false, false},
    {"glptt-", Run::dotted, Body::any, 8, kAny, false, false},
    {"glsoat-", Run::dotted, Body::any, 8, kAny, false, false},
    {"glft-", Run::dotted, Body::any, 8, kAny, false, false},
    {"glimt-", Run::dotted, Body::any, 8, kAny, false, false},
    {"glagent-", Run::dotted, Body::any, 8, kAny, false, false},
    {"gloas-", Run::dotted, Body::any, 8, kAny, false, false},
    {"glffct-", Run::dotted, Body::any, 8, kAny, false, false},
    {"glwt-", Run::dotted, Body::any, 8, kAny, false, false},
    // GitHub
    {"ghp_", Run::word, Body::alnum, 36, 36, false, false},
    {"gho_", Run::word, Body::alnum, 36, 36, false, false},
    {"ghu_", Run::word, Body::alnum, 36, 36, false, false},
    {"ghs_", Run::word, Body::alnum, 36, 36, false, false},
    {"ghr_", Run::word, Body::alnum, 36, 36, false, false},
    {"github_pat_", Run::word, Body::alnum_underscore, 82, 82, false, false},
    // Slack
    {"xoxb-", Run::word, Body::any, 8, kAny, false, false},
    {"xoxp-", Run::word, Body::any, 8, kAny, false, false},
    {"xoxa-", Run::word, Body::any, 8, kAny, false, false},
    {"xoxs-", Run::word, Body::any, 8, kAny, false, false},
    // AWS access key ids
    {"AKIA", Run::word, Body::upper, 16, 16, true, true},
    {"ASIA", Run::word, Body::upper, 16, 16, true, true},
    // OpenAI and Anthropic
    {"sk-", Run::word, Body::any, 20, kAny, true, true},
    // Google: API keys, OAuth access tokens, OAuth client secrets
    {"AIza", Run::word, Body::any, 35, 35, true, true},
    {"ya29.", Run::dotted, Body::any, 20, kAny, true, true},
    {"GOCSPX-", Run::word, Body::any, 20, kAny, true, true},
    // Stripe: live keys, webhook signing secrets
    {"sk_live_", Run::word, Body::any, 10, kAny, true, true},
    {"rk_live_", Run::word, Body::any, 10, kAny, true, true},
    {"whsec_", Run::base64, Body::any, 24, kAny, true, true},
    // Hugging Face
    {"hf_", Run::word, Body::alnum, 30, kAny, true, true},
    // PyPI upload tokens
    {"pypi-", Run::word, Body::any, 50, kAny, true, true},
    // DigitalOcean
    {"dop_v1_", Run::word, Body::hex, 64, 64, true, true},
    // SendGrid: "SG." and two parts, taken whole (see sendgrid_shape)
    {"SG.", Run::dotted, Body::any, 60, kAny, true, true},
}};

bool body_char(Body b, char c) {
  switch (b) {
    case Body::any: return true;
    case Body::alnum: return is_alnum(c);
    case Body::alnum_underscore: return is_alnum(c) || c == '_';
    case Body::hex: return is_hex(c);
    case Body::upper: return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  return false;
}

// A SendGrid key's body: a part of 16 or more characters, ".", then one of
// 30 or more.
bool sendgrid_shape(std::string_view body) {
  const size_t dot = body.find('.');
  return dot != std::string_view::npos && dot >= 16 && body.size() - dot - 1 >= 30 &&
         body.find('.', dot + 1) == std::string_view::npos;
}

}  // namespace

Ranges redact_vendor_tokens(std::string_view s, PrefixCase prefix_case) {
  Ranges out;
  for (const auto& f : kForms) {
    std::string lowered_prefix = text::ascii_lower(f.prefix);
    const bool exact = f.one_case || prefix_case == PrefixCase::exact;
    for (size_t at : find_all_ignore_case(s, lowered_prefix)) {
      if (exact && s.substr(at, f.prefix.size()) != f.prefix) continue;
      if (f.apart && at > 0 && is_word(s[at - 1])) continue;
      size_t start = at + f.prefix.size(), i = start;
      while (i < s.size()) {
        const char c = s[i];
        if (is_word(c)) ++i;
        else if (f.run == Run::dotted && c == '.' && i + 1 < s.size() && is_alnum(s[i + 1])) ++i;
        else if (f.run == Run::base64 && (c == '+' || c == '/' || c == '=')) ++i;
        else break;
      }
      const std::string_view body = s.substr(start, i - start);
      if (body.size() < f.min || body.size() > f.max) continue;
      if (!std::all_of(body.begin(), body.end(), [&](char c) { return body_char(f.body, c); })) continue;
      if (f.prefix == "SG." && !sendgrid_shape(body)) continue;
      out.emplace_back(at, i);
    }
  }
  // JSON web tokens: a header and a claims part that are both base64url
  // JSON objects ("eyJ…"), and the signature.
  for (size_t at : find_all_ignore_case(s, "eyj")) {
    if (s.substr(at, 3) != "eyJ" || (at > 0 && is_base64url(s[at - 1]))) continue;
    size_t i = at;
    while (i < s.size() && is_base64url(s[i])) ++i;
    if (i - at < 10 || i >= s.size() || s[i] != '.' || s.substr(i + 1, 3) != "eyJ") continue;
    size_t j = i + 1;
    while (j < s.size() && is_base64url(s[j])) ++j;
    if (j - i - 1 < 10) continue;
    if (j < s.size() && s[j] == '.') {
      ++j;
      while (j < s.size() && is_base64url(s[j])) ++j;
    }
    out.emplace_back(at, j);
  }
  return out;
}

Ranges redact_private_keys(std::string_view text) {
  Ranges out;
  // "-----BEGIN", letters, digits and blanks, "PRIVATE KEY", an optional
  // " BLOCK", then "-----"; in either case (some tools print them small).
  const std::string lowered = text::ascii_lower(text);
  const std::string_view s = lowered;
  auto marker_end = [&](size_t at, std::string_view lead) -> std::optional<size_t> {
    if (s.substr(at, lead.size()) != lead) return std::nullopt;
    size_t i = at + lead.size();
    while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= '0' && s[i] <= '9') || s[i] == ' ')) ++i;
    std::string_view name = s.substr(at + lead.size(), i - at - lead.size());
    if (!name.ends_with("private key") && !name.ends_with("private key block")) return std::nullopt;
    if (s.substr(i, 5) != "-----") return std::nullopt;
    return i + 5;
  };
  size_t from = 0;
  while ((from = s.find("-----begin ", from)) != std::string_view::npos) {
    auto begin_end = marker_end(from, "-----begin ");
    if (!begin_end) {
      from += 11;
      continue;
    }
    size_t end = s.size();
    for (size_t e = s.find("-----end ", *begin_end); e != std::string_view::npos; e = s.find("-----end ", e + 9))
      if (auto last = marker_end(e, "-----end ")) {
        end = *last;
        break;
      }
    out.emplace_back(from, end);
    from = end;
  }
  return out;
}

Ranges redact_webhook_urls(std::string_view s) {
  Ranges out;
  // A Slack incoming webhook's path is its secret:
  // hooks.slack.com/services/T…/B…/…, also /workflows/ and /triggers/.
  for (std::string_view host :
       {"hooks.slack.com/services/", "hooks.slack.com/workflows/", "hooks.slack.com/triggers/"}) {
    for (size_t at : find_all_ignore_case(s, host)) {
      size_t start = at + host.size(), i = start;
      while (i < s.size() && (is_word(s[i]) || s[i] == '/')) ++i;
      if (i - start >= 8 && !begins_redacted(s, start)) out.emplace_back(start, i);
    }
  }
  return out;
}

namespace {

// Host names after "user:password@" that are not hosts: an image digest
// ("name:tag@sha256:…").
bool digest_after(std::string_view s, size_t at) {
  const std::string low = text::ascii_lower(s.substr(at, 7));
  return std::string_view(low).starts_with("sha256:") || std::string_view(low).starts_with("sha512:") ||
         std::string_view(low).starts_with("sha1:");
}

}  // namespace

Ranges redact_userinfo_without_scheme(std::string_view s) {
  Ranges out;
  for (size_t at = s.find('@'); at != std::string_view::npos; at = s.find('@', at + 1)) {
    // A host after it: a letter or digit, a dot or a colon in the name.
    if (at + 1 >= s.size() || !is_alnum(s[at + 1]) || digest_after(s, at + 1)) continue;
    size_t h = at + 1;
    while (h < s.size() && (is_alnum(s[h]) || s[h] == '-' || s[h] == '.')) ++h;
    if (s.substr(at + 1, h - at - 1).find('.') == std::string_view::npos && (h >= s.size() || s[h] != ':')) continue;
    // Back over the password to the colon, then over the user name.
    size_t colon = at;
    while (colon > 0 && s[colon - 1] != ':' && s[colon - 1] != ' ' && s[colon - 1] != '\t' && s[colon - 1] != '\n' &&
           s[colon - 1] != '/' && s[colon - 1] != '@' && s[colon - 1] != '<' && s[colon - 1] != '(' &&
           !is_quote(s[colon - 1]))
      --colon;
    if (colon == 0 || s[colon - 1] != ':' || colon == at) continue;
    size_t user = colon - 1;
    while (user > 0 && (is_word(s[user - 1]) || s[user - 1] == '.')) --user;
    if (user == colon - 1 || !((s[user] >= 'a' && s[user] <= 'z') || (s[user] >= 'A' && s[user] <= 'Z'))) continue;
    if (text::ascii_lower(s.substr(user, colon - 1 - user)) == "mailto") continue;  // an e-mail address
    // Part of an address with a scheme: the address detector's.
    if (user > 0 && s[user - 1] == '/') continue;
    if (begins_redacted(s, colon)) continue;
    out.emplace_back(colon, at);
  }
  return out;
}

namespace {

// Where the option that ends in the key word at `at` begins: back over
// letters, digits, "_" and "-", stopping at a "--" that an escaped blank
// or quote comes before ("%20--api-key"), or else at the run's start.
size_t option_start(std::string_view s, size_t at) {
  size_t b = at;
  while (b > 0 && is_word(s[b - 1])) {
    if (b >= 2 && s.substr(b - 2, 2) == "--" && decoded_before(s, b - 2).len > 1) return b - 2;
    --b;
  }
  return b;
}

}  // namespace

Ranges redact_key_values(std::string_view s) {
  Ranges out;
  for (std::string_view key :
       {"token",       "secret",     "password",  "passwd",     "_pass",      "pass",        "_pwd",
        "api_key",     "apikey",     "api-key",   "access_key", "accountkey", "private_key", "secret_key",
        "credentials", "passphrase", "sessionid", "sessid",     "_session",   "connect.sid"}) {
    for (size_t at : find_all_ignore_case(s, key)) {
      size_t after = at + key.size();
      if (after >= s.size() || is_alnum(s[after])) continue;
      // "pass: …" as a setting is written small and stands alone ("PASS:"
      // heads a test's result, "bypass" is a word).
      if (key == "pass" && (s.substr(at, 4) != "pass" || (at > 0 && (is_alnum(s[at - 1]) || s[at - 1] == '_'))))
        continue;
      size_t i = after;
      bool skipped_quote = false;
      while (i < s.size()) {
        Ch ch = decoded(s, i);
        if (ch.c == ' ' || is_quote(ch.c) || ch.c == '\\') {
          skipped_quote = skipped_quote || is_quote(ch.c);
          i += ch.len;
        } else {
          break;
        }
      }
      std::optional<char> quote;  // the quote that ends a quoted value
      bool weak = false;
      size_t start = 0;
      Ch sep = decoded(s, i);
      bool assignment = i < s.size() && (sep.c == '=' || sep.c == ':') && !comparison_at(s, i, sep);
      if (assignment) {
        const bool raw_colon = sep.raw() && sep.c == ':';
        i += sep.len;
        bool value_quote = false;
        while (i < s.size()) {
          Ch ch = decoded(s, i);
          if (ch.c == ' ' || ch.c == '\\') {
            i += ch.len;
          } else if (is_quote(ch.c) && !value_quote) {
            // Blanks and backslashes after the quote are skipped too (a JSON
            // value "\\…"); a second quote ends the skipping.
            value_quote = skipped_quote = true;
            if (ch.raw()) quote = ch.c;
            i += ch.len;
          } else {
            break;
          }
        }
        start = i;
        // "password: hello" reads as prose or a setting's label; only a
        // strong value behind a bare ":" is taken. A quote about the key
        // or the value ("\"password\": …") makes it a setting.
        weak = raw_colon && !skipped_quote;
      } else {
        // A command-line option such as --api-key or --db-password.
        if (s[after] != ' ' || after + 1 >= s.size()) continue;
        if (const char next = decoded(s, after + 1).c; next == ' ' || next == '-') continue;
        size_t b = option_start(s, at);
        if (!s.substr(b).starts_with("--")) {
          // A password written after its word with no sign between
          // ("PASSWORD hunter2"): taken when the value is no plain word.
          if (b != at || !one_of(key, {"password", "passwd", "passphrase", "secret"})) continue;
          if (b > 0 && s[b - 1] != '\t' && s[b - 1] != ' ' && !is_quote(s[b - 1])) continue;
          size_t v = after + 1, e = v;
          bool plain = true;
          while (e < s.size() && s[e] != ' ' && s[e] != '\t' && s[e] != '\n' && s[e] != '\r' && !is_quote(s[e])) {
            plain = plain && ((s[e] >= 'a' && s[e] <= 'z') || (s[e] >= 'A' && s[e] <= 'Z'));
            ++e;
          }
          while (e > v && (s[e - 1] == '.' || s[e - 1] == ',' || s[e - 1] == ';' || s[e - 1] == ')')) --e;
          if (e - v < 6 || plain || decoded(s, v).c == '$' || begins_redacted(s, v)) continue;
          out.emplace_back(v, e);
          continue;
        }
        if (b > 0) {
          const char before = decoded_before(s, b).c;
          if (before != '\t' && before != ' ' && !is_quote(before)) continue;
        }
        start = after + 1;
        if (Ch q = decoded(s, start); is_quote(q.c)) {
          quote = q.c;
          start += q.len;
        } else {
          weak = true;
        }
      }
      size_t end = start;
      if (quote) {
        // To the closing quote or the end of the line ("\n" or "\r\n"),
        // whatever control characters lie between: a carriage return or a
        // tab inside the quotes is part of the value.
        while (end < s.size() && s[end] != *quote && s[end] != '\n' && s.substr(end, 2) != "\r\n" && s[end] != '\\')
          ++end;
      } else {
        while (end < s.size()) {
          char c = s[end];
          if (c == '\t' || c == ' ' || c == '"' || c == '&' || c == '\'' || c == ')' || c == ',' || c == ';' ||
              c == '\\' || c == ']' || c == '`' || c == '}')
            break;
          Ch ch = decoded(s, end);
          if (!ch.raw() && (ch.c == ' ' || ch.c == '"' || ch.c == '&' || ch.c == '\'' || ch.c == ')' || ch.c == ',' ||
                            ch.c == ';' || ch.c == '\\' || ch.c == ']' || ch.c == '}'))
            break;
          end += ch.len;
        }
        end = std::min(end, s.size());
      }
      std::string_view value = s.substr(start, end - start);
      // The marker itself ends an unquoted value at its "]": look at the text.
      if (value.empty() || begins_redacted(s, start) || decoded(s, start).c == '$') continue;
      std::string low = text::ascii_lower(value);
      if (one_of(low, {"nil", "true", "null", "none", "false", "undefined"})) continue;
      if (key == "pass" && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;  // a count ("pass: 12")
      if (weak) {
        bool digit = false, upper = false, lower = false;
        for (char c : value) {
          digit = digit || (c >= '0' && c <= '9');
          upper = upper || (c >= 'A' && c <= 'Z');
          lower = lower || (c >= 'a' && c <= 'z');
        }
        // Characters, not bytes: "пароль1" is seven.
        size_t chars = 0;
        for (char c : value) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        if (chars < 8 || !(digit || (upper && lower))) continue;
      }
      out.emplace_back(start, end);
    }
  }
  return out;
}

Ranges redact_user_option(std::string_view s) {
  Ranges out;
  for (std::string_view opt : {" -u", " --user"}) {
    for (size_t at : find_all_ignore_case(s, opt)) {
      size_t i = at + opt.size();
      if (opt == " --user" && (i >= s.size() || (s[i] != '=' && s[i] != ' '))) continue;
      while (i < s.size() && (s[i] == ' ' || is_quote(s[i]) || s[i] == '=')) ++i;
      size_t start = i;
      while (i < s.size() && s[i] != '\t' && s[i] != ' ' && !is_quote(s[i])) ++i;
      std::string_view arg = s.substr(start, i - start);
      size_t colon = arg.find(':');
      if (colon == std::string_view::npos) continue;
      size_t from = start + colon + 1;
      if (from >= i || begins_redacted(s, from)) continue;
      out.emplace_back(from, i);
    }
  }
  return out;
}

namespace {

Ranges vendor_tokens_any_case(std::string_view s) { return redact_vendor_tokens(s); }
constexpr auto kVendorTokens = &vendor_tokens_any_case;

// Key blocks first, whole, before other detectors take pieces of them.
constexpr std::array<Ranges (*)(std::string_view), 9> kDetectors = {
    redact_private_keys,  redact_url_credentials, redact_webhook_urls,
    redact_header_values, redact_bearer_basic,    kVendorTokens,
    redact_key_values,    redact_user_option,     redact_userinfo_without_scheme};

}  // namespace

std::string redact_secrets(std::string_view text, PrefixCase prefix_case) {
  std::string s(text);
  for (auto detector : kDetectors)
    s = replace_ranges(s, detector == kVendorTokens ? redact_vendor_tokens(s, prefix_case) : detector(s));
  return s;
}

Ranges secret_ranges(std::string_view text) {
  // For each byte of the text as the detectors have left it so far, the
  // bytes of the first text it stands for, and whether it is a marker's.
  struct Origin {
    size_t first, last;
    bool marker;
  };
  std::string s(text);
  std::vector<Origin> origin;
  for (auto detector : kDetectors) {
    const Ranges replaced = replaced_ranges(s, detector(s));
    if (replaced.empty()) continue;
    if (origin.empty())
      for (size_t i = 0; i < s.size(); ++i) origin.push_back({i, i + 1, false});
    std::string next;
    std::vector<Origin> next_origin;
    size_t cursor = 0;
    for (const auto& [from, end] : replaced) {
      next.append(s, cursor, from - cursor);
      next_origin.insert(next_origin.end(), origin.begin() + cursor, origin.begin() + from);
      next.append(kRedacted);
      next_origin.insert(next_origin.end(), kRedacted.size(), Origin{origin[from].first, origin[end - 1].last, true});
      cursor = end;
    }
    next.append(s, cursor);
    next_origin.insert(next_origin.end(), origin.begin() + cursor, origin.end());
    s = std::move(next);
    origin = std::move(next_origin);
  }
  Ranges out;
  for (const auto& o : origin) {
    if (!o.marker) continue;
    if (!out.empty() && o.first < out.back().second) out.back().second = std::max(out.back().second, o.last);
    else out.emplace_back(o.first, o.last);
  }
  return out;
}

std::string redact_whole_forms(std::string_view text) {
  std::string s(text);
  s = replace_ranges(s, redact_private_keys(s));
  s = replace_ranges(s, redact_vendor_tokens(s, PrefixCase::exact));
  s = replace_ranges(s, redact_webhook_urls(s));
  return s;
}

}  // namespace ondrel::secret_redaction

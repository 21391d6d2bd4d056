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

bool on_boundary(std::string_view s, size_t at) {
  return at >= s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
}

bool begins_redacted(std::string_view s, size_t at) { return s.substr(at).starts_with(kRedacted); }

}  // namespace

std::string replace_ranges(std::string_view text, Ranges ranges) {
  std::erase_if(ranges, [&](const auto& r) {
    return r.first >= r.second || r.second > text.size() || !on_boundary(text, r.first) || !on_boundary(text, r.second);
  });
  if (ranges.empty()) return std::string(text);
  std::stable_sort(ranges.begin(), ranges.end());
  std::string out;
  out.reserve(text.size());
  size_t cursor = 0;
  for (const auto& [start, end] : ranges) {
    if (end <= cursor) continue;
    size_t from = std::max(start, cursor);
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

// A word that puts a git object id after it in git's own output.
bool git_word_before(std::string_view s, size_t at) {
  size_t i = at;
  while (i > 0 && (s[i - 1] == ' ' || s[i - 1] == ':' || s[i - 1] == '=' || s[i - 1] == '#' || s[i - 1] == '\'' ||
                   s[i - 1] == '"' || s[i - 1] == '(' || s[i - 1] == '@' || s[i - 1] == '+' || s[i - 1] == '/' ||
                   s[i - 1] == ']'))
    --i;
  size_t e = i;
  while (i > 0 && (is_alnum(s[i - 1]) || s[i - 1] == '-')) --i;
  const std::string word = text::ascii_lower(s.substr(i, e - i));
  return one_of(word, {"commit", "sha",   "sha1",    "sha256",      "head",   "revision", "rev",  "checkout",
                       "out",    "merge", "merging", "tree",        "parent", "object",   "at",   "ref",
                       "tag",    "reset", "revert",  "cherry-pick", "fetch",  "from",     "into", "oid",
                       "digest", "tip",   "base",    "blob",        "commits"});
}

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
      if (last_at && !begins_redacted(s, start)) out.emplace_back(start, *last_at);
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
      if (sep.raw() && i + 1 < s.size() && s[i + 1] == '=') continue;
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
      if (name == "authorization" && authorization_prose(s.substr(start, i - start))) continue;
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

Ranges redact_vendor_tokens(std::string_view s) {
  enum Form { GitLab, GitHubShort, GitHubFine, Slack, Aws, OpenAi, Google, Stripe };
  struct Prefix {
    std::string_view text;
    Form form;
  };
  static constexpr std::array<Prefix, 28> kPrefixes = {{
      {"glpat-", GitLab},    {"gldt-", GitLab},     {"glrt-", GitLab},
      {"glcbt-", GitLab},    {"glptt-", GitLab},    {"glsoat-", GitLab},
      {"glft-", GitLab},     {"glimt-", GitLab},    {"glagent-", GitLab},
      {"gloas-", GitLab},    {"glffct-", GitLab},   {"glwt-", GitLab},
      {"ghp_", GitHubShort}, {"gho_", GitHubShort}, {"ghu_", GitHubShort},
      {"ghs_", GitHubShort}, {"ghr_", GitHubShort}, {"github_pat_", GitHubFine},
      {"xoxb-", Slack},      {"xoxp-", Slack},      {"xoxa-", Slack},
      {"xoxs-", Slack},      {"akia", Aws},         {"asia", Aws},
      {"sk-", OpenAi},       {"aiza", Google},      {"sk_live_", Stripe},
      {"rk_live_", Stripe},
  }};
  Ranges out;
  for (const auto& p : kPrefixes) {
    for (size_t at : find_all_ignore_case(s, p.text)) {
      size_t start = at + p.text.size(), i = start;
      while (i < s.size()) {
        if (is_word(s[i])) ++i;
        else if (p.form == GitLab && s[i] == '.' && i + 1 < s.size() && is_alnum(s[i + 1])) ++i;
        else break;
      }
      size_t n = i - start;
      // The newer forms are written in one case and stand apart from a
      // longer word ("task-…", "desk-…").
      if ((p.form == OpenAi || p.form == Google || p.form == Stripe) &&
          ((at > 0 && is_word(s[at - 1])) || s.substr(at, p.text.size()) != (p.form == Google ? "AIza" : p.text)))
        continue;
      switch (p.form) {
        case Aws: {
          if (at > 0 && is_word(s[at - 1])) continue;
          if (i - at != 20) continue;
          bool upper = true;
          for (size_t k = at; k < i; ++k)
            upper = upper && ((s[k] >= 'A' && s[k] <= 'Z') || (s[k] >= '0' && s[k] <= '9'));
          if (!upper) continue;
          break;
        }
        case GitHubFine: {
          if (n != 82) continue;
          bool ok = true;
          for (size_t k = start; k < i; ++k) ok = ok && (is_alnum(s[k]) || s[k] == '_');
          if (!ok) continue;
          break;
        }
        case GitHubShort: {
          if (n != 36) continue;
          bool ok = true;
          for (size_t k = start; k < i; ++k) ok = ok && is_alnum(s[k]);
          if (!ok) continue;
          break;
        }
        case GitLab:
        case Slack:
          if (n < 8) continue;
          break;
        case OpenAi:
          if (n < 20) continue;
          break;
        case Google:
          if (n != 35) continue;
          break;
        case Stripe:
          if (n < 10) continue;
          break;
      }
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

Ranges redact_private_keys(std::string_view s) {
  Ranges out;
  // "-----BEGIN", capitals, digits and blanks, "PRIVATE KEY", an optional
  // " BLOCK", then "-----".
  auto marker_end = [&](size_t at, std::string_view lead) -> std::optional<size_t> {
    if (s.substr(at, lead.size()) != lead) return std::nullopt;
    size_t i = at + lead.size();
    while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= '0' && s[i] <= '9') || s[i] == ' ')) ++i;
    std::string_view name = s.substr(at + lead.size(), i - at - lead.size());
    if (!name.ends_with("PRIVATE KEY") && !name.ends_with("PRIVATE KEY BLOCK")) return std::nullopt;
    if (s.substr(i, 5) != "-----") return std::nullopt;
    return i + 5;
  };
  size_t from = 0;
  while ((from = s.find("-----BEGIN ", from)) != std::string_view::npos) {
    auto begin_end = marker_end(from, "-----BEGIN ");
    if (!begin_end) {
      from += 11;
      continue;
    }
    size_t end = s.size();
    for (size_t e = s.find("-----END ", *begin_end); e != std::string_view::npos; e = s.find("-----END ", e + 9))
      if (auto last = marker_end(e, "-----END ")) {
        end = *last;
        break;
      }
    out.emplace_back(from, end);
    from = end;
  }
  return out;
}

Ranges redact_hex_tokens(std::string_view s) {
  Ranges out;
  size_t i = 0;
  while (i < s.size()) {
    if (!is_hex(s[i]) || (i > 0 && (is_alnum(s[i - 1]) || s[i - 1] == '_'))) {
      ++i;
      continue;
    }
    size_t e = i;
    while (e < s.size() && is_hex(s[e])) ++e;
    const size_t n = e - i;
    const bool apart = e >= s.size() || !(is_alnum(s[e]) || s[e] == '_');
    if (n >= 32 && apart) {
      const bool object_id = n == 40 || n == 64;
      const bool line_start = i == 0 || s[i - 1] == '\n';
      const bool in_range = s.substr(e, 2) == ".." || (i >= 2 && s.substr(i - 2, 2) == "..");
      if (!(object_id && (line_start || in_range || git_word_before(s, i)))) out.emplace_back(i, e);
    }
    i = e;
  }
  return out;
}

Ranges redact_key_values(std::string_view s) {
  Ranges out;
  for (std::string_view key :
       {"token", "secret", "password", "passwd", "_pass", "api_key", "apikey", "api-key", "access_key", "private_key",
        "secret_key", "credentials", "passphrase", "sessionid", "sessid", "_session", "connect.sid"}) {
    for (size_t at : find_all_ignore_case(s, key)) {
      size_t after = at + key.size();
      if (after >= s.size() || is_alnum(s[after])) continue;
      size_t i = after;
      while (i < s.size()) {
        Ch ch = decoded(s, i);
        if (ch.c == ' ' || is_quote(ch.c) || ch.c == '\\') i += ch.len;
        else break;
      }
      std::optional<char> quote;  // the raw quote of a quoted value
      bool weak = false;
      size_t start = 0;
      Ch sep = decoded(s, i);
      bool assignment = i < s.size() && (sep.c == '=' || sep.c == ':') &&
                        !(sep.raw() && i + 1 < s.size() && s[i + 1] == '=');
      if (assignment) {
        i += sep.len;
        bool skipped_quote = false;
        while (i < s.size()) {
          Ch ch = decoded(s, i);
          if (ch.c == ' ' || ch.c == '\\') {
            i += ch.len;
          } else if (is_quote(ch.c) && !skipped_quote) {
            skipped_quote = true;
            i += ch.len;
            if (ch.raw()) {
              quote = ch.c;
              break;
            }
          } else {
            break;
          }
        }
        start = i;
      } else {
        // A command-line option such as --api-key or --db-password.
        if (s[after] != ' ' || after + 1 >= s.size() || s[after + 1] == ' ' || s[after + 1] == '-') continue;
        size_t b = at;
        while (b > 0 && is_word(s[b - 1])) --b;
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
          if (e - v < 6 || plain || s[v] == '$' || begins_redacted(s, v)) continue;
          out.emplace_back(v, e);
          continue;
        }
        if (b > 0 && s[b - 1] != '\t' && s[b - 1] != ' ' && !is_quote(s[b - 1])) continue;
        start = after + 1;
        if (is_quote(s[start])) quote = s[start++];
        else weak = true;
      }
      size_t end = start;
      if (quote) {
        while (end < s.size() && s[end] != *quote && s[end] != '\n' && s[end] != '\\') ++end;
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
      if (value.empty() || begins_redacted(s, start) || value.front() == '$') continue;
      std::string low = text::ascii_lower(value);
      if (one_of(low, {"nil", "true", "null", "none", "false", "undefined"})) continue;
      if (weak) {
        bool digit = false, upper = false, lower = false;
        for (char c : value) {
          digit = digit || (c >= '0' && c <= '9');
          upper = upper || (c >= 'A' && c <= 'Z');
          lower = lower || (c >= 'a' && c <= 'z');
        }
        if (value.size() < 8 || !(digit || (upper && lower))) continue;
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

std::string redact_secrets(std::string_view text) {
  std::string s(text);
  // Key blocks first, whole, before other detectors take pieces of them.
  for (auto detector : {redact_private_keys, redact_url_credentials, redact_header_values, redact_bearer_basic,
                        redact_vendor_tokens, redact_key_values, redact_user_option, redact_hex_tokens})
    s = replace_ranges(s, detector(s));
  return s;
}

}  // namespace ondrel::secret_redaction
